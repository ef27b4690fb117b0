// The measuring clock against a counter whose truth is known: it grows by
// a fixed number of bytes every millisecond. Each collection is held up
// before it reads the counter, as a timer thread preempted on a busy machine
// is. A record may then come out late, but never with more bytes than its
// span can hold: the bytes a held-up read finds reach the end of the
// collection, not its start. Stamped at the start, the final of a two-second
// run held up by 150 ms came out 6 % above the counter's rate.
#include "engine/kinds/interval_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "engine/base/ts_clock.h"
#include "testing/time_scale.h"

namespace {

constexpr int64_t kBytesPerMs = 1000;  // 8 Mbit/s
constexpr int kHoldMs = 150;

class HeldUpCounter : public kinds::MeterSource {
 public:
  explicit HeldUpCounter(int64_t start_ms) : read_to_(start_ms) {}

  void Collect(kinds::IntervalClock& clock) override {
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
bool RunClock(kinds::MeterSource* source, int duration_s, Seen* seen) {
  kinds::MeterReports reports;
  reports.progress = [seen](const wire::QosRecord& r) {
    std::lock_guard<std::mutex> lock(seen->mutex);
    seen->progress.push_back(r);
  };
  reports.final = [seen](const wire::QosRecord& r) {
    std::lock_guard<std::mutex> lock(seen->mutex);
    seen->final.push_back(r);
  };
  kinds::IntervalClock::Settings settings;
  settings.noFlowSeconds = 30;
  settings.durationSeconds = duration_s;
  kinds::IntervalClock clock(settings, source, reports);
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

// A sender that hears of its peer's count a return trip late: the peer's
// count grows at one rate until a step and at a quarter of it after; the
// source learns it `kLagMs` late and says so. Each record must hold what
// the peer got over its own span (the step included), and the run must
// measure its whole duration at the peer.
constexpr int64_t kLagMs = 200;

class LateHeardCounter : public kinds::MeterSource {
 public:
  LateHeardCounter(int64_t start_ms, int64_t step_ms) : start_(start_ms), step_(step_ms) {}

  // The peer's count at `t_ms`.
  int64_t HeldAt(int64_t t_ms) const {
    const int64_t fast = std::min(t_ms, step_) - start_;
    const int64_t slow = std::max<int64_t>(t_ms - step_, 0);
    return std::max<int64_t>(fast, 0) * kBytesPerMs + slow * kBytesPerMs / 4;
  }
  void Collect(kinds::IntervalClock& clock) override {
    const int64_t reach = getTimeMs() - kLagMs;
    const int64_t held = HeldAt(reach);
    clock.CountCollected(static_cast<uint64_t>(std::max<int64_t>(held - taken_, 0)), reach);
    taken_ = std::max(taken_, held);
  }
  int64_t CountLagMs() override { return kLagMs; }

 private:
  const int64_t start_, step_;
  int64_t taken_ = 0;  // the timer thread's (or Finish's) only
};

TEST(IntervalClockTest, ALateHeardCountIsPlacedWhereThePeerGotIt) {
  Seen seen;
  const int64_t start = getTimeMs();
  // The step lies inside the second measured second.
  LateHeardCounter counter(start, start + 2500);
  ASSERT_TRUE(RunClock(&counter, 3, &seen));
  std::lock_guard<std::mutex> lock(seen.mutex);
  ASSERT_EQ(seen.final.size(), 1u);
  ASSERT_FALSE(seen.progress.empty());
  uint64_t sum = 0;
  for (const wire::QosRecord& r : seen.progress) {
    SCOPED_TRACE(r.reportTime);
    const int64_t t = static_cast<int64_t>(r.reportTime);
    const int64_t truth = counter.HeldAt(t) - counter.HeldAt(t - r.interval.durationMs);
    EXPECT_EQ(static_cast<int64_t>(r.interval.bytes), truth);
    sum += r.interval.bytes;
  }
  const wire::QosRecord& f = seen.final.front();
  const int64_t t = static_cast<int64_t>(f.reportTime);
  EXPECT_EQ(static_cast<int64_t>(f.interval.bytes),
            counter.HeldAt(t) - counter.HeldAt(t - f.interval.durationMs));
  sum += f.interval.bytes;
  EXPECT_EQ(sum, f.total.bytes);
  EXPECT_EQ(static_cast<int64_t>(f.total.bytes),
            counter.HeldAt(t) - counter.HeldAt(t - f.total.durationMs));
  // Three seconds at the peer, not three less the lag.
  EXPECT_GE(f.total.durationMs, 3000u);
  EXPECT_LT(f.total.durationMs, static_cast<uint32_t>(3000 + varno_testing::ScaledMs(100)));
}

// A flow of one byte every microsecond, read at whatever instant a
// collection runs: every record holds the bytes of its own span, stamp to
// stamp, within a fraction of a millisecond. A read made anywhere in a
// millisecond but stamped with its start put up to a millisecond of the
// flow (1000 bytes here; a repaired loss's whole jump of in-order bytes on
// a real link) into the wrong record.
class MicrosecondCounter : public kinds::MeterSource {
 public:
  MicrosecondCounter() : read_to_(getTimeUS()) {}
  void Collect(kinds::IntervalClock& clock) override {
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
