#include "engine/kinds/held_history.h"

#include <gtest/gtest.h>

namespace {

using kinds::HeldHistory;

TEST(HeldHistoryTest, ReadsBetweenBeforeAndAfterItsSamples) {
  HeldHistory h;
  EXPECT_EQ(h.At(100), 0);  // nothing heard yet
  h.Add(100, 1000);
  h.Add(110, 2000);
  h.Add(120, 2000);
  h.Add(130, 5000);
  struct Case {
    int64_t t, held;
  } cases[] = {
      {50, 1000},  {100, 1000}, {105, 1500}, {110, 2000},
      {115, 2000}, {127, 4100}, {130, 5000}, {500, 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t);
    EXPECT_EQ(h.At(c.t), c.held);
  }
}

TEST(HeldHistoryTest, NeverGoesBackInTimeOrCount) {
  HeldHistory h;
  h.Add(100, 1000);
  h.Add(90, 500);    // an earlier time and a smaller count: the latest stays
  h.Add(100, 1500);  // the same millisecond raises the count
  EXPECT_EQ(h.At(100), 1500);
  h.Add(110, 1200);  // a count that dropped (forgotten selective acks)
  EXPECT_EQ(h.At(110), 1500);
  EXPECT_EQ(h.At(105), 1500);
}

TEST(HeldHistoryTest, KeepsTheNewestSamplesWhenFull) {
  HeldHistory h;
  const int64_t n = static_cast<int64_t>(HeldHistory::kSamples);
  for (int64_t i = 0; i < 2 * n; ++i) h.Add(i * 5, i * 100);
  EXPECT_EQ(h.At(0), n * 100);  // the oldest kept
  EXPECT_EQ(h.At((n + 10) * 5 + 2), (n + 10) * 100 + 40);
  EXPECT_EQ(h.At(2 * n * 5), (2 * n - 1) * 100);
}

}  // namespace
