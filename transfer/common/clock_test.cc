/*
 * Checks the clock functions against independent readings: fixed numbers for the tick arithmetic,
 * gettimeofday for NowMs and the steady clock for sleeps. Tests that set TZ do so in a child
 * process and report through its exit code.
 */
#include "transfer/common/clock.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

namespace xfer {
namespace {

int64_t UnixMsNow() {
  struct timeval tv {};
  gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

TEST(DateTimeTest, EpochsAndArithmetic) {
  EXPECT_EQ(DateTime::FromUnixMicros(0).ticks, DateTime::kUnixEpoch);
  // 1582-10-15 00:00:00 is 141427 days before 1970-01-01.
  EXPECT_EQ(DateTime::kUnixEpoch, 141427 * DateTime::kTicksPerDay);
  // A negative Unix time reaches back to the first tick, so the two epochs cancel to exactly 0.
  EXPECT_EQ(DateTime::FromUnixMicros(-141427LL * 86400 * 1000000).ticks, 0);
  EXPECT_EQ(DateTime::FromUnixMicros(1700000000123456LL).UnixMicros(), 1700000000123456LL);
  // 1 s plus 999999 us is 1999999 us; the division drops the last 999 us and leaves 1999.
  EXPECT_EQ(LocalMsFrom(1, 999999, 0), 1999);
  EXPECT_EQ(LocalMsFrom(1700000000, 500, 7200), 1700000000000LL + 7200000);
  EXPECT_EQ(LocalMsFrom(1700000000, 0, -3600), 1700000000000LL - 3600000);
}

// Runs in a child process, so the time zone of the test binary is untouched.
void ExpectOffsetInZone(const char* tz, int64_t expected_offset_ms) {
  setenv("TZ", tz, 1);
  // The readings before and after bracket NowMs, so the check holds however long the calls take.
  int64_t before = UnixMsNow();
  int64_t local = NowMs();
  int64_t after = UnixMsNow();
  bool ok = local >= before + expected_offset_ms && local <= after + expected_offset_ms;
  std::exit(ok ? 0 : 1);
}

TEST(NowMsTest, TwoHoursEastWithoutDaylightSaving) {
  // POSIX zone strings count hours west of UTC, so -2 means two hours east.
  EXPECT_EXIT(ExpectOffsetInZone("<+02>-2", 7200000), ::testing::ExitedWithCode(0), "");
}

TEST(NowMsTest, UtcHasNoOffset) {
  EXPECT_EXIT(ExpectOffsetInZone("UTC0", 0), ::testing::ExitedWithCode(0), "");
}

TEST(NowMsTest, DaylightSavingAddsOneHour) {
  EXPECT_EXIT(
      {
        setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        bool ok = LocalOffsetSeconds(1704067200) == 3600 &&  // 2024-01-01
                  LocalOffsetSeconds(1719792000) == 7200;    // 2024-07-01
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(NowMsTest, ReadingsDifferByTheElapsedTime) {
  int64_t first = NowMs();
  SleepMs(1500);
  int64_t second = NowMs();
  // The zone offset is in both readings and drops out of the difference, unless daylight saving
  // switches in between.
  EXPECT_GE(second - first, 1500);
  EXPECT_LT(second - first, 1500 + 2000);  // generous: shared, noisy machines
}

TEST(SleepMsTest, SleepsAtLeastTheMilliseconds) {
  auto start = std::chrono::steady_clock::now();
  SleepMs(10);
  auto slept = std::chrono::steady_clock::now() - start;
  EXPECT_GE(slept, std::chrono::microseconds(10000));
}

TEST(SleepMsTest, ZeroAndNegativeReturnAtOnce) {
  auto start = std::chrono::steady_clock::now();
  SleepMs(0);
  SleepMs(-5);
  // The most negative value must also return before any conversion to a timespec.
  SleepMs(INT32_MIN);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

}  // namespace
}  // namespace xfer
