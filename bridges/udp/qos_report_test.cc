#include "bridges/udp/qos_report.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "bridges/common/testing/call_log.h"
#include "engine/records/result_records.h"

namespace bridge::udp {
namespace {

QosReport PostAndTake(int32_t kind, const void* record) {
  QosMailbox box;
  StoreReport(box, kind, record);
  std::optional<QosReport> s = box.Take();
  EXPECT_TRUE(s.has_value()) << kind;
  return s.value_or(QosReport());
}

TEST(QosMailboxTest, EachKindMapsToItsJavaCall) {
  DownloadProgressReport dp;
  memset(&dp, 0, sizeof(dp));
  dp.intervalSpeed = 800000;
  dp.averageSpeed = 400000;
  JavaQos q = ToJavaQos(PostAndTake(1, &dp));
  EXPECT_EQ(q.state, 0);
  EXPECT_EQ(q.speed, 800000);
  EXPECT_EQ(q.unit, 1000);
  EXPECT_EQ(q.speed2, 400000);

  DownloadFinalReport df;
  memset(&df, 0, sizeof(df));
  df.averageSpeed = 700000;
  q = ToJavaQos(PostAndTake(2, &df));
  EXPECT_EQ(q.state, 2);
  EXPECT_EQ(q.speed, 700000);
  EXPECT_EQ(q.speed2, 700000);

  // Different values in the two blocks: the second one is handed over.
  UploadProgressReport up;
  memset(&up, 0, sizeof(up));
  up.first.intervalSpeed = 1;
  up.first.averageSpeed = 2;
  up.second.intervalSpeed = 9000000;
  up.second.averageSpeed = 8000000;
  q = ToJavaQos(PostAndTake(3, &up));
  EXPECT_EQ(q.state, 1);
  EXPECT_EQ(q.speed, 9000000);
  EXPECT_EQ(q.speed2, 8000000);

  UploadFinalReport uf;
  memset(&uf, 0, sizeof(uf));
  // The two averages differ, so reading the first one instead of averageSpeed2 would show up as 3.
  uf.averageSpeed = 3;
  uf.averageSpeed2 = 6000000;
  q = ToJavaQos(PostAndTake(5, &uf));
  EXPECT_EQ(q.state, 3);
  EXPECT_EQ(q.speed, 6000000);
  EXPECT_EQ(q.speed2, 6000000);
}

TEST(QosMailboxTest, UnknownKindsAndNullRecordsLeaveTheSlotAlone) {
  QosMailbox box;
  DownloadProgressReport r;
  memset(&r, 0, sizeof(r));
  r.intervalSpeed = 2;
  StoreReport(box, 1, &r);
  StoreReport(box, 4, &r);
  StoreReport(box, 1, nullptr);
  std::optional<QosReport> s = box.Take();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->speed, 2);
}

// The poll loop against a scripted mailbox, with a short period.
class PollLoopTest : public ::testing::Test {
 protected:
  void Post(int32_t kind, int64_t speed) {
    if (kind == 1) {
      DownloadProgressReport r;
      memset(&r, 0, sizeof(r));
      r.intervalSpeed = speed;
      StoreReport(box_, kind, &r);
    } else {
      DownloadFinalReport r;
      memset(&r, 0, sizeof(r));
      r.averageSpeed = speed;
      StoreReport(box_, kind, &r);
    }
  }
  void Start() {
    thread_ = std::thread([this] {
      PollReports(box_, stop_, std::chrono::milliseconds(10),
                  [this](const JavaQos& q) { log_.Add(q); });
    });
  }
  std::vector<JavaQos> Calls() { return log_.calls(); }
  bool WaitForCalls(size_t n) { return log_.WaitFor(n); }
  void Finish() {
    box_.Close();
    thread_.join();
  }

  QosMailbox box_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  varno_testing::CallLog<JavaQos> log_;
};

TEST_F(PollLoopTest, FinalResultEndsTheLoop) {
  Start();
  Post(1, 100);
  // The mailbox keeps the newest result. Without this wait the final could replace the progress
  // result before the loop took it, and only one call would be logged.
  ASSERT_TRUE(WaitForCalls(1));
  Post(2, 200);
  // The mailbox is still open here, so the join returns only if the final result itself ended the
  // loop.
  thread_.join();  // ends by itself after the final
  Post(1, 300);    // nothing is delivered after the final
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].state, 0);
  EXPECT_EQ(calls[1].state, 2);
  EXPECT_EQ(calls[1].speed, 200);
}

TEST_F(PollLoopTest, StopEndsWithoutDelivering) {
  stop_ = true;  // as UPJ02 does
  box_.Close();
  // Posted before the thread starts, so a result is waiting when the loop first looks; the stop
  // flag is what keeps it from being delivered.
  Post(2, 200);
  Start();
  thread_.join();
  EXPECT_TRUE(Calls().empty());
}

// A result that arrives within the last period before the engine ends (the
// run is already finished when the loop looks) is still delivered, once.
TEST_F(PollLoopTest, ResultWaitingAtTheEndIsDelivered) {
  box_.Close();
  Post(2, 500);
  Start();
  thread_.join();
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].state, 2);
  EXPECT_EQ(calls[0].speed, 500);
}

TEST_F(PollLoopTest, FinishFromTheStartMethodEndsTheLoop) {
  Start();
  Post(1, 100);
  ASSERT_TRUE(WaitForCalls(1));
  // Closing and joining first settles the log. The progress result was already taken, so the
  // closing step finds nothing and the count stays at 1.
  Finish();
  EXPECT_EQ(Calls().size(), 1u);
}

}  // namespace
}  // namespace bridge::udp
