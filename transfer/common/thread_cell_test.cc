/*
 * Checks that a join really waits and that cells without a thread are harmless. The worker delays
 * its store, so a join that returned early would leave the value at 0.
 */
#include "transfer/common/thread_cell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "transfer/common/clock.h"

namespace xfer {
namespace {

void* SetAfterAWhile(void* arg) {
  SleepMs(50);
  static_cast<std::atomic<int>*>(arg)->store(42);
  return nullptr;
}

TEST(ThreadCellTest, JoinWaitsForTheThread) {
  std::atomic<int> value{0};
  auto cell = std::make_unique<ThreadCell>();
  EXPECT_EQ(StartThread(cell.get(), &SetAfterAWhile, &value), cell.get());
  EXPECT_TRUE(cell->started);
  EXPECT_EQ(JoinThread(cell.get()), cell.get());
  EXPECT_EQ(value.load(), 42);
  EXPECT_FALSE(cell->started);
  // A second join finds no thread and returns at once.
  EXPECT_EQ(JoinThread(cell.get()), cell.get());
}

TEST(ThreadCellTest, EmptyCellsReturnAtOnce) {
  ThreadCell never_started;
  EXPECT_EQ(JoinThread(&never_started), &never_started);
  EXPECT_EQ(JoinThread(nullptr), nullptr);
  // The null argument is never dereferenced, because a null cell stops the start before any thread
  // exists.
  EXPECT_EQ(StartThread(nullptr, &SetAfterAWhile, nullptr), nullptr);
}

}  // namespace
}  // namespace xfer
