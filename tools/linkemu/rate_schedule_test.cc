/*
 * Checks the schedule's arithmetic and its parser on short texts whose results can be worked out
 * by hand.
 */
#include "tools/linkemu/rate_schedule.h"

#include <gtest/gtest.h>

namespace linkemu {
namespace {

constexpr int64_t kS = 1000000000;

TEST(RateScheduleTest, EarnedAndTimeToEarnAcrossSteps) {
  RateSchedule s;
  ASSERT_EQ(ParseSchedule("0:8M,1:0,2.5:16M", &s), "");
  EXPECT_EQ(s.RateAt(-5), 8000000);
  EXPECT_EQ(s.RateAt(kS), 0);
  EXPECT_EQ(s.RateAt(3 * kS), 16000000);
  EXPECT_DOUBLE_EQ(s.Earned(0, kS), 1e6);
  // Half a second at 1 MB/s, 1.5 s of outage, then half a second at 2 MB/s.
  EXPECT_DOUBLE_EQ(s.Earned(kS / 2, 3 * kS), 0.5e6 + 0 + 1e6);
  // From 0.5 s: half a megabyte by 1 s, then the outage, then 2 MB/s.
  EXPECT_EQ(s.TimeToEarn(kS / 2, 0.5e6), kS);
  EXPECT_EQ(s.TimeToEarn(kS / 2, 1.5e6), 3 * kS);
  EXPECT_EQ(s.TimeToEarn(kS, 0), kS);

  RateSchedule dead;
  // The first second earns 1.25 MB, short of the 2 MB asked for, and nothing is earned after it.
  ASSERT_EQ(ParseSchedule("10M,1:0", &dead), "");
  EXPECT_EQ(dead.TimeToEarn(0, 2e6), kNever);
}

TEST(RateScheduleTest, ParseForms) {
  RateSchedule s;
  EXPECT_EQ(ParseSchedule("500M", &s), "");
  EXPECT_EQ(s.steps().size(), 1u);
  EXPECT_EQ(s.RateAt(0), 500000000);
  EXPECT_EQ(ParseSchedule("0:100M,5:20M,10:100M", &s), "");
  EXPECT_EQ(s.steps().size(), 3u);
  // In turn: no text, no number, equal times, a second step without a time, a negative time, a bad
  // suffix.
  for (const char* bad : {"", "fast", "1:10M,1:20M", "10M,20M", "0:10M,-1:5M", "0:1x"})
    EXPECT_NE(ParseSchedule(bad, &s), "") << bad;
}

}  // namespace
}  // namespace linkemu
