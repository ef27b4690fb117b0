/*
 * Checks the one-slot mailbox by itself and then the poll loop that empties it. The loop tests run
 * RunPollLoop on a second thread, which records each delivery in a locked log, while the test
 * thread puts reports, closes the box and compares the recorded order after joining.
 */
#include "bridges/common/mailbox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "bridges/common/poll_loop.h"
#include "bridges/common/testing/call_log.h"

namespace bridge {
namespace {

using std::chrono::milliseconds;

TEST(MailboxTest, HoldsOnlyTheNewestUntilTakenOrCleared) {
  Mailbox<int> box;
  EXPECT_FALSE(box.Take().has_value());
  box.Put(1);
  box.Put(2);
  EXPECT_EQ(box.Take().value_or(-1), 2);
  EXPECT_FALSE(box.Take().has_value()) << "taken means empty";
  box.Put(3);
  box.Clear();
  EXPECT_FALSE(box.Take().has_value());
  box.Put(4);
  box.Close();
  box.Reset();
  EXPECT_FALSE(box.Take().has_value()) << "reset empties";
  EXPECT_FALSE(box.WaitFor(milliseconds(0))) << "and opens";
}

TEST(MailboxTest, CloseWakesAWaitingThreadAtOnce) {
  Mailbox<int> box;
  bool closed = false;
  std::thread waiter([&] { closed = box.WaitFor(std::chrono::hours(1)); });
  // May run before or after the waiter falls asleep; the closed mark makes WaitFor return true in
  // both cases.
  box.Close();
  waiter.join();  // would take an hour without the wake-up
  EXPECT_TRUE(closed);
  EXPECT_TRUE(box.WaitFor(milliseconds(0)));
}

// The loop with a short period; `deliver` records and says whether to go on.
class PollLoopTest : public ::testing::Test {
 protected:
  // A delivery equal to last ends the loop as final. The closing call is recorded as -100, a value
  // no test puts in the box.
  void Start(int last = -1) {
    thread_ = std::thread([this, last] {
      RunPollLoop<int>(
          box_, milliseconds(10),
          [this, last](const int& v) {
            Record(v);
            return v != last;
          },
          [this] { Record(-100); });
    });
  }
  void Record(int v) { log_.Add(v); }
  std::vector<int> Calls() { return log_.calls(); }
  bool WaitForCalls(size_t n) { return log_.WaitFor(n); }

  Mailbox<int> box_;
  std::thread thread_;
  varno_testing::CallLog<int> log_;
};

TEST_F(PollLoopTest, DeliversEachNewReportOnceThenTheClosingCall) {
  Start();
  box_.Put(1);
  // Waiting here keeps the second Put from replacing a report not yet taken.
  ASSERT_TRUE(WaitForCalls(1));
  box_.Put(2);
  ASSERT_TRUE(WaitForCalls(2));
  box_.Close();
  thread_.join();
  EXPECT_EQ(Calls(), (std::vector<int>{1, 2, -100}));
}

TEST_F(PollLoopTest, AFinalDeliveryEndsTheLoopWithoutTheClosingCall) {
  Start(/*last=*/7);
  box_.Put(7);
  thread_.join();  // ends by itself
  // Nobody polls any more, so 8 must not appear in the log.
  box_.Put(8);
  EXPECT_EQ(Calls(), (std::vector<int>{7}));
}

TEST_F(PollLoopTest, ClosedBeforeTheStartMakesOnlyTheClosingCall) {
  // Closing wins over a waiting report: the loop checks the mark before its first Take, so 1 is
  // never delivered.
  box_.Put(1);
  box_.Close();
  Start();
  thread_.join();
  EXPECT_EQ(Calls(), (std::vector<int>{-100}));
}

}  // namespace
}  // namespace bridge
