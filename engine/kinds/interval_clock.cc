#include "engine/kinds/interval_clock.h"

#include <algorithm>
#include <system_error>

#include "engine/base/ts_clock.h"
#include "logging/ts_print.h"

namespace kinds {
namespace {

constexpr int64_t kReportMs = 1000;
constexpr int kTickMs = 5;
// Pause between looks for the first data (waitForData).
constexpr int kDataWaitMs = 100;
// Attempts at a collection that is not preempted.
constexpr int kCollectAttempts = 4;
// A collection that reads its counters within this long after a whole
// millisecond began stands for that millisecond.
constexpr int64_t kCollectWindowUs = 200;

// Waits until the next whole millisecond of the clock begins and returns
// it (microseconds). A record's stamp is whole milliseconds: counters read
// anywhere else in a millisecond hold bytes that the truth, cut at the
// stamp, puts in the next record (a loss repaired just then moves its whole
// jump of in-order bytes).
int64_t AwaitMillisecond() {
  const int64_t now = getTimeUS();
  const int64_t next = (now / 1000 + 1) * 1000;
  // The sleep wakes late by up to the timer slack; the rest is spun.
  if (next - now > 150) TSSleepUs(static_cast<int>(next - now - 150));
  while (getTimeUS() < next) {
  }
  return next;
}

// A negative span becomes 0 instead of wrapping in the unsigned cast: from 1000 to 990 gives 0,
// not 4294967286.
uint32_t SpanMs(int64_t from, int64_t to) {
  return static_cast<uint32_t>(std::max<int64_t>(to - from, 0));
}

}  // namespace

IntervalClock::IntervalClock(const Settings& settings, MeterSource* source, MeterReports reports)
    : settings_(settings), source_(source), reports_(std::move(reports)) {}

IntervalClock::~IntervalClock() { Shutdown(); }

void IntervalClock::Start() {
  int64_t now = getTimeMs();
  {
    ts::MutexLock lock(&mutex_);
    measure_start_ = last_report_time_ = last_data_time_ = now;
  }
  try {
    timer_ = std::thread(&IntervalClock::TimerThread, this);
  } catch (const std::system_error& e) {
    TSPrint("pthread_create fail[%d]\n", e.code().value());
  }
}

void IntervalClock::Shutdown() {
  ended_.store(true);
  // ended_ must be set before this join, or it would wait for the run's natural end. After a
  // failed or absent start, or a second call, there is nothing to join.
  if (timer_.joinable()) timer_.join();
}

void IntervalClock::Count(uint64_t bytes, int64_t at_ms) {
  ts::MutexLock lock(&mutex_);
  interval_bytes_ += bytes;
  total_bytes_ += bytes;
  last_data_time_ = std::max(last_data_time_, at_ms);
  data_seen_.store(true);
}

void IntervalClock::CountCollected(uint64_t bytes, int64_t reach_ms) {
  ts::MutexLock lock(&mutex_);
  if (reach_ms >= 0) reach_ = reach_ms;
  interval_bytes_ += bytes;
  total_bytes_ += bytes;
  if (bytes > 0) {
    collected_ = true;
    data_seen_.store(true);
  }
}

int64_t IntervalClock::CollectNow(bool* reached) {
  int64_t after = getTimeMs();
  int64_t reach = -1;
  int64_t window_us = 0;
  for (int i = 0; i < kCollectAttempts; ++i) {
    const int64_t begun_us = AwaitMillisecond();
    source_->Collect(*this);
    const int64_t end_us = getTimeUS();
    after = end_us / 1000;
    window_us = end_us - begun_us;
    {
      ts::MutexLock lock(&mutex_);
      if (collected_) last_data_time_ = std::max(last_data_time_, after);
      collected_ = false;
      reach = reach_;
      reach_ = -1;
    }
    if (end_us - begun_us <= kCollectWindowUs) break;
  }
  if (window_us > kCollectWindowUs) {
    TSPrint("collection held up: %lld us after the millisecond began\n",
            static_cast<long long>(window_us));
  }
  if (reached != nullptr) *reached = reach >= 0;
  return reach >= 0 ? reach : after;
}

wire::QosRecord IntervalClock::TakeRecord(int64_t t) {
  wire::QosRecord r;
  ts::MutexLock lock(&mutex_);
  r.reportTime = static_cast<uint64_t>(t);
  r.interval.bytes = interval_bytes_;
  r.interval.durationMs = SpanMs(last_report_time_, t);
  r.total.bytes = total_bytes_;
  r.total.durationMs = SpanMs(measure_start_, t);
  last_report_time_ = std::max(last_report_time_, t);
  interval_bytes_ = 0;
  return r;
}

void IntervalClock::StartMeasuring() {
  int64_t now = CollectNow();
  {
    ts::MutexLock lock(&mutex_);
    measure_start_ = last_report_time_ = now;
    interval_bytes_ = total_bytes_ = 0;
  }
  source_->OnMeasureStart();
}

void IntervalClock::Finish() {
  if (!End()) return;
  ReportFinal();
}

void IntervalClock::ReportFinal() {
  TSPrint("updataClientInfo EUpdata_Finish");
  bool reached = false;
  const int64_t reach = CollectNow(&reached);
  int64_t last_data;
  {
    ts::MutexLock lock(&mutex_);
    // Never before the previous record's stamp: the records already
    // reported up to it, and the intervals must add up to the total. A
    // count that reaches a moment of its own ends there: what came after
    // it is not counted.
    last_data = std::max(reached ? reach : last_data_time_, last_report_time_);
  }
  // The final span ends at the last data: every byte counted reached the
  // clock by then.
  wire::QosRecord record = TakeRecord(last_data);
  source_->Complete(&record, true);
  if (reports_.final) reports_.final(record);
}

void IntervalClock::TimerThread() {
  TSPrint("TimerThread Create\n");
  const int64_t no_flow_ms = static_cast<int64_t>(std::max(settings_.noFlowSeconds, 0)) * 1000;
  const int64_t duration_ms = static_cast<int64_t>(std::max(settings_.durationSeconds, 0)) * 1000;
  bool measuring = false;
  while (!ended_.load()) {
    if (settings_.waitForData && !data_seen_.load()) {
      TSSleep(kDataWaitMs);
      continue;
    }
    int64_t now = getTimeMs();
    source_->OnTick(now);
    int64_t last_report;
    {
      ts::MutexLock lock(&mutex_);
      last_report = last_report_time_;
    }
    // The moment the source can count up to: records and the end are due
    // by it, not by the collection's own clock.
    const int64_t lag = std::max<int64_t>(source_->CountLagMs(), 0);
    if (now - lag - last_report >= kReportMs) {
      if (measuring) {
        now = CollectNow();
        wire::QosRecord record = TakeRecord(now);
        source_->Complete(&record, false);
        if (reports_.progress && !ended_.load()) reports_.progress(record);
      } else {
        StartMeasuring();
        measuring = true;
      }
      now = std::max(now, getTimeMs());
    }
    int64_t last_data, measure_start;
    {
      ts::MutexLock lock(&mutex_);
      last_data = last_data_time_;
      measure_start = measure_start_;
    }
    const int64_t idle = now - last_data;
    if (idle >= no_flow_ms) {
      TSPrint("lastTime:%lld, no_flow_timeout:%d\n",
              static_cast<long long>(settings_.noFlowLogsLastTime ? last_data : idle),
              settings_.noFlowSeconds);
      if (End()) {
        if (reports_.stopped) reports_.stopped(1);
        TSPrint("EUdpStopType_NoFlow\n");
      }
      break;
    }
    if (now - lag - measure_start >= duration_ms) {
      if (End()) {
        TSPrint("test finish\n");
        ReportFinal();
      }
      break;
    }
    if (source_->OnIdle(now, last_data, idle)) continue;
    TSSleep(kTickMs);
  }
  source_->OnClockEnd();
  TSPrint("TimerThread Destroy\n");
}

}  // namespace kinds
