#include "bridges/hd/qos_mailbox.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "bridges/hd/poll_loop.h"

namespace hdbridge {

bool operator==(const QosCall& a, const QosCall& b) {
  return a.type == b.type && a.bytes == b.bytes && a.ms == b.ms && a.speed_bps == b.speed_bps;
}

void PrintTo(const QosCall& c, std::ostream* os) {
  *os << "(" << c.type << ", " << c.bytes << ", " << c.ms << ", " << c.speed_bps << ")";
}

namespace {

TEST(QosMailboxTest, TwoDeliveredReportsThenTheFinalTotals) {
  QosMailbox box;
  box.Reset();
  box.Store(1250000, 0, 1000, 10.0);
  EXPECT_EQ(box.Take().value_or(QosCall{-1, 0, 0, 0}), (QosCall{0, 1250000, 1000, 10000000}));
  EXPECT_FALSE(box.Take().has_value()) << "delivered once";
  box.Store(2500000, 0, 1000, 10.0);
  EXPECT_EQ(box.Take().value_or(QosCall{-1, 0, 0, 0}), (QosCall{0, 1250000, 1000, 10000000}));
  EXPECT_EQ(box.Final(), (QosCall{2, 2500000, 2000, 10000000}));
}

TEST(QosMailboxTest, ReportDroppedByTheEndEventIsNotDelivered) {
  QosMailbox box;
  box.Reset();
  box.Store(1000000, 5000000, 1000, 8.0);
  ASSERT_TRUE(box.Take().has_value());
  box.Store(3000000, 5000000, 1000, 12.0);
  box.DropPending();
  EXPECT_FALSE(box.Take().has_value());
  EXPECT_EQ(box.Final(), (QosCall{2, 1000000, 1000, 8000000}));
}

TEST(QosMailboxTest, NoReportGivesAnEmptyFinalCall) {
  QosMailbox box;
  box.Store(5, 5, 5, 5.0);
  box.Reset();
  EXPECT_EQ(box.Final(), (QosCall{2, 0, 0, 0}));
}

TEST(QosMailboxTest, NewerReportReplacesAnUndeliveredOne) {
  QosMailbox box;
  box.Reset();
  box.Store(1000, 0, 1000, 1.0);
  box.Store(3000, 0, 1000, 3.0);
  // The first delivery counts every byte so far.
  EXPECT_EQ(box.Take().value_or(QosCall{-1, 0, 0, 0}), (QosCall{0, 3000, 1000, 3000000}));
}

TEST(PollLoopTest, DeliversWhileRunningAndEndsWithOneFinalCall) {
  QosMailbox box;
  box.Reset();
  std::vector<QosCall> calls;
  std::thread poll([&] {
    RunPollLoop(
        box, [&](const QosCall& c) { calls.push_back(c); }, 20);
  });
  box.Store(1250000, 0, 1000, 10.0);
  // Wait for the delivery through the mailbox: the slot empties.
  for (int i = 0; i < 500; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (box.Final().ms == 1000) break;
  }
  box.Finish();
  poll.join();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (QosCall{0, 1250000, 1000, 10000000}));
  EXPECT_EQ(calls[1], (QosCall{2, 1250000, 1000, 10000000}));
}

TEST(PollLoopTest, FinishedBeforeStartMakesOnlyTheFinalCall) {
  QosMailbox box;
  box.Reset();
  box.Store(1250000, 0, 1000, 10.0);
  box.Finish();
  std::vector<QosCall> calls;
  RunPollLoop(
      box, [&](const QosCall& c) { calls.push_back(c); }, 20);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (QosCall{2, 0, 0, 0}));
}

}  // namespace
}  // namespace hdbridge
