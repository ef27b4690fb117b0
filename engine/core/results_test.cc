/*
 * Checks the speed and loss arithmetic on hand-made blocks, then builds all four report types from
 * one shared record and compares their fields and printed lines. The expected numbers are small
 * enough to work out by hand, apart from one case chosen to expose float rounding.
 */
#include "engine/core/results.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using wire::QosBlock;
using wire::QosRecord;

// Lost comes before packets in the argument list, so Block(0, 0, 3, 7) means 3 lost out of 7.
QosBlock Block(uint64_t bytes, uint32_t ms, uint32_t lost = 0, uint32_t packets = 0,
               int32_t jitter = 0, int32_t delay = 0) {
  QosBlock b;
  b.bytes = bytes;
  b.durationMs = ms;
  b.lost = lost;
  b.packets = packets;
  b.jitter = jitter;
  b.delay = delay;
  return b;
}

TEST(ResultsTest, SpeedArithmetic) {
  // 1 MB in 1 s = 8 Mbit/s in both precisions.
  EXPECT_EQ(engine::IntervalSpeed(Block(1000000, 1000)), 8000000);
  EXPECT_EQ(engine::AverageSpeed(Block(1000000, 1000)), 8000000);
  // Zero durations give zero speeds.
  EXPECT_EQ(engine::IntervalSpeed(Block(1000, 0)), 0);
  EXPECT_EQ(engine::AverageSpeed(Block(1000, 0)), 0);
  // Single precision shows in the interval speed, not in the average.
  QosBlock odd = Block(123456789, 1001);
  // Repeats the narrowing inside IntervalSpeed. The speed is near 987 million, where neighbouring
  // floats are 64 apart, so an expectation computed in double would not match.
  float seconds = static_cast<float>(1001 / 1000.0);
  EXPECT_EQ(engine::IntervalSpeed(odd),
            static_cast<int64_t>(static_cast<float>(123456789) / seconds * 8.0f));
  EXPECT_EQ(engine::AverageSpeed(odd), static_cast<int64_t>(123456789.0 / (1001 / 1000.0) * 8.0));
  EXPECT_NE(engine::IntervalSpeed(odd), engine::AverageSpeed(odd));
  // A hostile duration (negative as int32) gives 0, not undefined behaviour.
  EXPECT_EQ(engine::AverageSpeed(Block(5, 0x80000000u)), 0);
}

TEST(ResultsTest, LossPercent) {
  EXPECT_EQ(engine::LossPercent(Block(0, 0, 3, 7)), 42);
  // Zero packets must return before the division.
  EXPECT_EQ(engine::LossPercent(Block(0, 0, 3, 0)), 0);
  EXPECT_EQ(engine::LossPercent(Block(0, 0, 7, 7)), 100);
}

QosRecord Record(uint32_t type) {
  QosRecord r;
  r.type = type;
  // Both blocks work out at 1000000 bits/s, so speeds cannot show which block a field came from.
  // Durations, loss and jitter differ and can: loss is 10 percent here and 42 in the total.
  r.interval = Block(125000, 1000, 1, 10, 3, 12);
  r.total = Block(250000, 2000, 3, 7, 5, 0);
  return r;
}

TEST(ResultsTest, DownloadRecordsAndLines) {
  DownloadProgressReport p = engine::MakeDownloadProgress(Record(0));
  EXPECT_EQ(p.intervalReceived, 9);
  EXPECT_EQ(p.intervalSpeed, 1000000);
  EXPECT_EQ(p.intervalLossPercent, 10);
  EXPECT_EQ(p.intervalDelay, 12);
  EXPECT_EQ(p.intervalJitter100, 300);
  EXPECT_EQ(p.averageSpeed, 1000000);
  char line[160];
  size_t n = engine::FormatResultLine(1, &p, line, sizeof(line));
  // The order is kind, interval speed, interval duration, average speed, total duration.
  EXPECT_EQ(std::string(line, n), "tstp::1::1000000::1000::1000000::2000\n");

  DownloadFinalReport f = engine::MakeDownloadFinal(Record(0));
  EXPECT_EQ(f.received, 4);
  EXPECT_EQ(f.lossPercent, 42);
  EXPECT_EQ(f.jitter100, 500);
  n = engine::FormatResultLine(2, &f, line, sizeof(line));
  // The final line shows the total block's speed and duration twice; the interval's 1000 ms does
  // not appear.
  EXPECT_EQ(std::string(line, n), "tstp::2::1000000::2000::1000000::2000\n");
}

TEST(ResultsTest, UploadRecordsAndLines) {
  UploadProgressReport p = engine::MakeUploadProgress(Record(1));
  // Compares raw bytes, so a field added to only one half would show up here.
  EXPECT_EQ(memcmp(&p.first, &p.second, sizeof(p.first)), 0);
  EXPECT_EQ(p.second.intervalSpeed, 1000000);
  EXPECT_EQ(p.totalLossPercent, 42);
  EXPECT_EQ(p.totalJitter100, 500);
  char line[160];
  size_t n = engine::FormatResultLine(3, &p, line, sizeof(line));
  EXPECT_EQ(std::string(line, n), "tstp::3::1000000::1000::1000000::2000\n");

  UploadFinalReport f = engine::MakeUploadFinal(Record(1));
  EXPECT_EQ(f.received, 4);
  EXPECT_EQ(f.received2, 4);
  EXPECT_EQ(f.averageSpeed2, 1000000);
  n = engine::FormatResultLine(5, &f, line, sizeof(line));
  EXPECT_EQ(std::string(line, n), "tstp::5::1000000::2000::1000000::2000\n");
}

// The report pointer is valid and the buffer large enough, so a result of 0 can only come from the
// kind. Kind 4 matters most, as it lies between two kinds that do print.
TEST(ResultsTest, OtherKindsPrintNothing) {
  UploadFinalReport f = engine::MakeUploadFinal(Record(1));
  char line[160];
  for (int kind : {0, 4, 6, -1}) EXPECT_EQ(engine::FormatResultLine(kind, &f, line, 160), 0u);
}

}  // namespace
