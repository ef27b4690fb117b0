/*
 * Checks the path from a stored quality report to the call made for Java. Most tests step through
 * mailbox and tally by hand, without a thread; the last two run PollReports itself, once beside a
 * writer and once on a mailbox already closed.
 */
#include "bridges/hd/qos_report.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "bridges/common/testing/call_log.h"

namespace bridge::hd {

// Lets EXPECT_EQ compare calls. It stands in the namespace of QosCall, outside the unnamed one, so
// that argument-dependent lookup finds it from inside GoogleTest.
bool operator==(const QosCall& a, const QosCall& b) {
  return a.type == b.type && a.bytes == b.bytes && a.ms == b.ms && a.speed_bps == b.speed_bps;
}

// GoogleTest finds this by the same lookup and prints the four fields when a comparison fails.
void PrintTo(const QosCall& c, std::ostream* os) {
  *os << "(" << c.type << ", " << c.bytes << ", " << c.ms << ", " << c.speed_bps << ")";
}

namespace {

// Takes the mailbox's report through a tally, as the poll thread does.
std::optional<QosCall> Deliver(QosMailbox& box, QosTally& tally) {
  std::optional<QosReport> report = box.Take();
  if (!report) return std::nullopt;
  return tally.Next(*report);
}

TEST(QosReportTest, TwoDeliveredReportsThenTheFinalTotals) {
  QosMailbox box;
  QosTally tally;
  StoreReport(box, 1250000, 0, 1000, 10.0);
  // The stand-by value has type -1, which no tally produces, so a missing report shows as a
  // mismatch.
  EXPECT_EQ(Deliver(box, tally).value_or(QosCall{-1, 0, 0, 0}),
            (QosCall{0, 1250000, 1000, 10000000}));
  EXPECT_FALSE(Deliver(box, tally).has_value()) << "delivered once";
  StoreReport(box, 2500000, 0, 1000, 10.0);
  EXPECT_EQ(Deliver(box, tally).value_or(QosCall{-1, 0, 0, 0}),
            (QosCall{0, 1250000, 1000, 10000000}));
  // The total is the last cumulative one, not a sum; the time is 1000 + 1000.
  EXPECT_EQ(tally.Final(), (QosCall{2, 2500000, 2000, 10000000}));
}

TEST(QosReportTest, ReportDroppedByTheEndEventOrWithNothingNewIsNotDelivered) {
  QosMailbox box;
  QosTally tally;
  StoreReport(box, 1000000, 5000000, 1000, 8.0);
  ASSERT_TRUE(Deliver(box, tally).has_value());
  StoreReport(box, 3000000, 5000000, 1000, 12.0);
  box.Clear();  // event 24
  EXPECT_FALSE(Deliver(box, tally).has_value());
  StoreReport(box, 3000000, 5000000, 1000, 12.0);
  // Interval 0 clears the slot, so the report stored just before it is lost as well.
  StoreReport(box, 3000000, 5000000, 0, 12.0);  // interval 0: nothing new
  EXPECT_FALSE(Deliver(box, tally).has_value());
  // Only the first report was delivered, so the final call keeps its 1000000 bytes, 1000 ms and
  // 8.0 Mbit/s.
  EXPECT_EQ(tally.Final(), (QosCall{2, 1000000, 1000, 8000000}));
}

TEST(QosReportTest, NoReportGivesAnEmptyFinalCall) {
  EXPECT_EQ(QosTally().Final(), (QosCall{2, 0, 0, 0}));
}

TEST(QosReportTest, NewerReportReplacesAnUndeliveredOne) {
  QosMailbox box;
  QosTally tally;
  StoreReport(box, 1000, 0, 1000, 1.0);
  StoreReport(box, 3000, 0, 1000, 3.0);
  // The first delivery counts every byte so far.
  EXPECT_EQ(Deliver(box, tally).value_or(QosCall{-1, 0, 0, 0}), (QosCall{0, 3000, 1000, 3000000}));
}

TEST(QosReportTest, PollDeliversWhileRunningAndEndsWithOneFinalCall) {
  QosMailbox box;
  varno_testing::CallLog<QosCall> log;
  std::thread poll([&] {
    PollReports(box, std::chrono::milliseconds(20), [&](const QosCall& c) { log.Add(c); });
  });
  StoreReport(box, 1250000, 0, 1000, 10.0);
  // Waits for the delivery before closing; otherwise the mailbox could close with the report still
  // in it, and only the final call would come.
  EXPECT_TRUE(log.WaitFor(1));
  box.Close();
  poll.join();
  const std::vector<QosCall> calls = log.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (QosCall{0, 1250000, 1000, 10000000}));
  EXPECT_EQ(calls[1], (QosCall{2, 1250000, 1000, 10000000}));
}

TEST(QosReportTest, ClosedBeforeTheStartMakesOnlyTheFinalCall) {
  QosMailbox box;
  StoreReport(box, 1250000, 0, 1000, 10.0);
  box.Close();
  std::vector<QosCall> calls;
  PollReports(box, std::chrono::milliseconds(20), [&](const QosCall& c) { calls.push_back(c); });
  ASSERT_EQ(calls.size(), 1u);
  // The stored report was never delivered, so the tally is still all zeros.
  EXPECT_EQ(calls[0], (QosCall{2, 0, 0, 0}));
}

}  // namespace
}  // namespace bridge::hd
