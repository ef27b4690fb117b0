// The measuring clock against a counter whose truth is known: it grows by
// a fixed number of bytes every millisecond. Each collection is held up
// before it reads the counter, as a timer thread preempted on a busy machine
// is. A record may then come out late, but never with more bytes than its
// span can hold: the bytes a held-up read finds reach the end of the
// collection, not its start. Stamped at the start, the final of a two-second
// run held up by 150 ms came out 6 % above the counter's rate.
#include "engine/kinds/interval_clock.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "engine/base/ts_clock.h"
#include "testing/time_scale.h"

namespace {

constexpr int64_t kBytesPerMs = 1000;  // 8 Mbit/s
constexpr int kHoldMs = 150;

class HeldUpCounter : public tests::MeterSource {
 public:
  explicit HeldUpCounter(int64_t start_ms) : read_to_(start_ms) {}

  void Collect(tests::IntervalClock& clock) override {
    TSSleep(kHoldMs);
    const int64_t now = getTimeMs();
    const int64_t bytes = (now - read_to_) * kBytesPerMs;
    read_to_ = now;
    clock.CountCollected(static_cast<uint64_t>(bytes));
  }

 private:
  int64_t read_to_;  // the counter's reads run on one thread at a time
};

struct Seen {
  std::mutex mutex;
  std::vector<wire::QosRecord> progress;
  std::vector<wire::QosRecord> final;
};

// Runs a clock over `source` for `duration_s` seconds of measuring, its
// records into `seen`; false when it did not end.
bool RunClock(tests::MeterSource* source, int duration_s, Seen* seen) {
  tests::MeterReports reports;
  reports.progress = [seen](const wire::QosRecord& r) {
    std::lock_guard<std::mutex> lock(seen->mutex);
    seen->progress.push_back(r);
  };
  reports.final = [seen](const wire::QosRecord& r) {
    std::lock_guard<std::mutex> lock(seen->mutex);
    seen->final.push_back(r);
  };
  tests::IntervalClock::Settings settings;
  settings.noFlowSeconds = 30;
  settings.durationSeconds = duration_s;
  tests::IntervalClock clock(settings, source, reports);
  clock.Start();
  const int64_t deadline = getTimeMs() + varno_testing::ScaledMs(30000);
  while (!clock.ended() && getTimeMs() < deadline) TSSleep(20);
  return clock.ended();
}  // the clock's destructor joins the timer thread

// Bytes the counter can have added in `ms`: one millisecond more for the
// whole-millisecond clock at either end.
double MostFor(uint32_t ms) { return static_cast<double>(ms + 1) * kBytesPerMs; }

TEST(IntervalClockTest, HeldUpCollectionsNeverPutMoreInASpanThanItHolds) {
  Seen seen;
  HeldUpCounter counter(getTimeMs());
  ASSERT_TRUE(RunClock(&counter, 2, &seen));
  std::lock_guard<std::mutex> lock(seen.mutex);
  ASSERT_EQ(seen.final.size(), 1u);
  ASSERT_FALSE(seen.progress.empty());
  uint64_t sum = 0;
  for (const wire::QosRecord& r : seen.progress) {
    SCOPED_TRACE(r.reportTime);
    EXPECT_LE(static_cast<double>(r.interval.bytes), MostFor(r.interval.durationMs));
    sum += r.interval.bytes;
  }
  const wire::QosRecord& f = seen.final.front();
  sum += f.interval.bytes;
  EXPECT_EQ(sum, f.total.bytes);
  EXPECT_LE(static_cast<double>(f.total.bytes), MostFor(f.total.durationMs));
  EXPECT_LE(static_cast<double>(f.interval.bytes), MostFor(f.interval.durationMs));
  // Not far below either: only a preemption after a read and before the
  // collection's end makes a span longer than its bytes.
  EXPECT_GE(static_cast<double>(f.total.bytes), 0.9 * MostFor(f.total.durationMs));
}

// A flow of one byte every microsecond, read at whatever instant a
// collection runs: every record holds the bytes of its own span, stamp to
// stamp, within a fraction of a millisecond. A read made anywhere in a
// millisecond but stamped with its start put up to a millisecond of the
// flow (1000 bytes here; a repaired loss's whole jump of in-order bytes on
// a real link) into the wrong record.
class MicrosecondCounter : public tests::MeterSource {
 public:
  MicrosecondCounter() : read_to_(getTimeUS()) {}
  void Collect(tests::IntervalClock& clock) override {
    const int64_t now = getTimeUS();
    clock.CountCollected(static_cast<uint64_t>(now - read_to_));
    read_to_ = now;
  }

 private:
  int64_t read_to_;  // one collection at a time
};

TEST(IntervalClockTest, EveryRecordHoldsTheBytesOfItsOwnSpan) {
  Seen seen;
  MicrosecondCounter counter;
  ASSERT_TRUE(RunClock(&counter, 7, &seen));
  std::lock_guard<std::mutex> lock(seen.mutex);
  ASSERT_GE(seen.progress.size(), 5u);
  for (const wire::QosRecord& r : seen.progress) {
    SCOPED_TRACE(r.reportTime);
    const double span = static_cast<double>(r.interval.durationMs) * 1000;
    EXPECT_NEAR(static_cast<double>(r.interval.bytes), span, 250);
  }
}

}  // namespace
