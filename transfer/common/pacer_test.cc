#include "transfer/common/pacer.h"

#include <gtest/gtest.h>

namespace {

using xfer::TokenBucket;

TEST(TokenBucketTest, BlocksPassAtTheRateOverTime) {
  // 100000 B/s, 1000-byte blocks: a block whenever the bucket is out of
  // debt, over one simulated second.
  TokenBucket bucket(100000, 3000, 0);
  int64_t passed = 0;
  for (int64_t t = 0; t <= 1000000; t += 100) {
    if (bucket.Ready(t)) {
      bucket.Take(1000);
      passed += 1000;
    }
  }
  // 100 blocks in the second, plus the one at its start.
  EXPECT_EQ(passed, 101000);
}

TEST(TokenBucketTest, ReadyAtIsWhenTheDebtIsPaid) {
  TokenBucket bucket(100000, 1000, 0);
  ASSERT_TRUE(bucket.Ready(0));
  bucket.Take(5000);  // 50 ms of debt
  EXPECT_FALSE(bucket.Ready(49000));
  EXPECT_EQ(bucket.ReadyAtUs(), 50000);
  EXPECT_TRUE(bucket.Ready(50000));
}

TEST(TokenBucketTest, TakeAtSpendsTheSavingsUpToThatMoment) {
  // Idle for a second (savings capped at 3000), then 5000 bytes read at
  // once: 2000 of debt, paid 20 ms later. Taking before the savings were
  // brought up to date would cap them after the take and forgive the debt.
  TokenBucket bucket(100000, 3000, 0);
  bucket.TakeAt(1000000, 5000);
  EXPECT_FALSE(bucket.Ready(1000000));
  EXPECT_EQ(bucket.ReadyAtUs(), 1020000);
}

TEST(TokenBucketTest, SavingsAfterAHoldUpAreCapped) {
  TokenBucket bucket(100000, 3000, 0);
  // Idle for a second: only 3000 bytes of savings, so a burst of at most
  // four 1000-byte blocks passes at once (the fourth takes it into debt).
  int passed = 0;
  while (bucket.Ready(1000000)) {
    bucket.Take(1000);
    ++passed;
  }
  EXPECT_EQ(passed, 4);
}

TEST(PacedBlockSizeTest, FiveMillisecondsWithinLibcurlsBounds) {
  EXPECT_EQ(xfer::PacedBlockSize(25600), 1024);
  EXPECT_EQ(xfer::PacedBlockSize(1024000), 5120);
  EXPECT_EQ(xfer::PacedBlockSize(10240000), 51200);
  EXPECT_EQ(xfer::PacedBlockSize(100000000), 102400);
}

}  // namespace
