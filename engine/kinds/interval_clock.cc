#include "engine/kinds/interval_clock.h"

#include <algorithm>
#include <system_error>

#include "engine/base/ts_clock.h"
#include "logging/ts_print.h"

namespace tests {
namespace {

constexpr int64_t kReportMs = 1000;
constexpr int kTickMs = 5;
// Pause between looks for the first data (waitForData).
constexpr int kDataWaitMs = 100;
// Attempts at a collection that is not preempted.
constexpr int kCollectAttempts = 4;

uint32_t SpanMs(int64_t from, int64_t to) {
  return static_cast<uint32_t>(std::max<int64_t>(to - from, 0));
}

}  // namespace

IntervalClock::IntervalClock(const Settings& settings, MeterSource* source, MeterReports reports)
    : m_settings(settings), m_source(source), m_reports(std::move(reports)) {}

IntervalClock::~IntervalClock() { Shutdown(); }

void IntervalClock::Start() {
  int64_t now = getTimeMs();
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_measureStart = m_lastReportTime = m_lastDataTime = now;
  }
  try {
    m_timer = std::thread(&IntervalClock::TimerThread, this);
  } catch (const std::system_error& e) {
    TSPrint("pthread_create fail[%d]\n", e.code().value());
  }
}

void IntervalClock::Shutdown() {
  m_ended.store(true);
  if (m_timer.joinable()) m_timer.join();
}

void IntervalClock::Count(uint64_t bytes, int64_t at_ms) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_intervalBytes += bytes;
  m_totalBytes += bytes;
  m_lastDataTime = std::max(m_lastDataTime, at_ms);
  m_dataSeen.store(true);
}

int64_t IntervalClock::CollectNow() {
  int64_t after = getTimeMs();
  for (int i = 0; i < kCollectAttempts; ++i) {
    int64_t before = getTimeMs();
    m_source->Collect(*this, before);
    after = getTimeMs();
    if (after - before <= 1) break;
  }
  return after;
}

wire::QosRecord IntervalClock::TakeRecord(int64_t t) {
  wire::QosRecord r;
  std::lock_guard<std::mutex> lock(m_mutex);
  r.reportTime = static_cast<uint64_t>(t);
  r.interval.bytes = m_intervalBytes;
  r.interval.durationMs = SpanMs(m_lastReportTime, t);
  r.total.bytes = m_totalBytes;
  r.total.durationMs = SpanMs(m_measureStart, t);
  m_lastReportTime = std::max(m_lastReportTime, t);
  m_intervalBytes = 0;
  return r;
}

void IntervalClock::StartMeasuring() {
  int64_t now = CollectNow();
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_measureStart = m_lastReportTime = now;
    m_intervalBytes = m_totalBytes = 0;
  }
  m_source->OnMeasureStart();
}

void IntervalClock::Finish() {
  if (!End()) return;
  ReportFinal();
}

void IntervalClock::ReportFinal() {
  TSPrint("updataClientInfo EUpdata_Finish");
  CollectNow();
  int64_t last_data;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Never before the previous record's stamp: the records already
    // reported up to it, and the intervals must add up to the total.
    last_data = std::max(m_lastDataTime, m_lastReportTime);
  }
  // The final span ends at the last data: every byte counted reached the
  // clock by then.
  wire::QosRecord record = TakeRecord(last_data);
  m_source->Complete(&record, true);
  if (m_reports.final) m_reports.final(record);
}

void IntervalClock::TimerThread() {
  TSPrint("TimerThread Create\n");
  const int64_t no_flow_ms = static_cast<int64_t>(std::max(m_settings.noFlowSeconds, 0)) * 1000;
  const int64_t duration_ms = static_cast<int64_t>(std::max(m_settings.durationSeconds, 0)) * 1000;
  bool measuring = false;
  while (!m_ended.load()) {
    if (m_settings.waitForData && !m_dataSeen.load()) {
      TSSleep(kDataWaitMs);
      continue;
    }
    int64_t now = getTimeMs();
    int64_t last_report;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      last_report = m_lastReportTime;
    }
    if (now - last_report >= kReportMs) {
      if (measuring) {
        now = CollectNow();
        wire::QosRecord record = TakeRecord(now);
        m_source->Complete(&record, false);
        if (m_reports.progress && !m_ended.load()) m_reports.progress(record);
      } else {
        StartMeasuring();
        measuring = true;
      }
      now = std::max(now, getTimeMs());
    }
    int64_t last_data, measure_start;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      last_data = m_lastDataTime;
      measure_start = m_measureStart;
    }
    const int64_t idle = now - last_data;
    if (idle >= no_flow_ms) {
      TSPrint("lastTime:%lld, no_flow_timeout:%d\n",
              static_cast<long long>(m_settings.noFlowLogsLastTime ? last_data : idle),
              m_settings.noFlowSeconds);
      if (End()) {
        if (m_reports.stopped) m_reports.stopped(1);
        TSPrint("EUdpStopType_NoFlow\n");
      }
      break;
    }
    if (now - measure_start >= duration_ms) {
      if (End()) {
        TSPrint("test finish\n");
        ReportFinal();
      }
      break;
    }
    if (m_source->OnIdle(now, last_data, idle)) continue;
    TSSleep(kTickMs);
  }
  m_source->OnClockEnd();
  TSPrint("TimerThread Destroy\n");
}

}  // namespace tests
