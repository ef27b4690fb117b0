#include "tools/runner/engine_backend.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/base/ts_clock.h"
#include "engine/core/drivers.h"
#include "engine/core/engine_context.h"
#include "engine/core/engine_state.h"
#include "engine/core/multi_engine_context.h"
#include "engine/core/results.h"
#include "engine/records/events.h"
#include "engine/records/params.h"
#include "platform/mutex.h"
#include "tools/runner/interrupt.h"
#include "tools/runner/pulse_config_scope.h"
#include "tools/runner/socket_census.h"

namespace runner {
namespace {

// The callbacks are plain function pointers, so the run they feed is
// reached through this pointer; one engine test runs at a time.
struct ActiveRun {
  ts::Mutex mutex;  // guards the run's state and result against the test's threads
  TestResult* result GUARDED_BY(mutex) PT_GUARDED_BY(mutex) = nullptr;
  bool measuresLoss GUARDED_BY(mutex) = false;
  std::atomic<bool> ended{false};
  std::atomic<bool> finished{false};
  // Latest figures for the progress line.
  double lastMbps GUARDED_BY(mutex) = 0;
  double lastAverage GUARDED_BY(mutex) = 0;
  // Measured seconds of the latest record and when it came (0: none yet,
  // the test is still warming up).
  double measuredSec GUARDED_BY(mutex) = 0;
  int64_t recordAtMs GUARDED_BY(mutex) = 0;
  // The pulse test's records time only its pulse windows (a tenth of each
  // second or so). Its length is set by its protocol: one window a second
  // for `time` seconds from the first (the server sends its summary a little
  // before the last second is over). The run's own clock, from the test's
  // start to its final record, confirms it: within half a second the test
  // ran its `time`, otherwise that wall time is shown.
  bool pulse GUARDED_BY(mutex) = false;
  int64_t measureStartMs GUARDED_BY(mutex) = 0;
  int64_t finishedAtMs GUARDED_BY(mutex) = 0;
};
ActiveRun g_run;

double Mbps(int64_t bits_per_second) { return static_cast<double>(bits_per_second) / 1e6; }

// The exact share: the engine's own LossPercent truncates to whole percent
// (what the progress callbacks carry), too coarse for 0.1 % links.
double LossOf(const wire::QosBlock& b) {
  return b.packets > 0 ? 100.0 * static_cast<double>(b.lost) / static_cast<double>(b.packets) : 0;
}

void OnProgress(int, wire::QosRecord r) {
  ts::MutexLock lock(&g_run.mutex);
  if (g_run.result == nullptr || g_run.finished.load()) return;
  Sample s;
  // The test's own measured time, 0 .. time: the warm-up is not part of it.
  s.elapsedSec = static_cast<double>(static_cast<int32_t>(r.total.durationMs)) / 1000.0;
  if (g_run.pulse) {
    s.elapsedSec = g_run.measureStartMs > 0
                       ? static_cast<double>(getTimeMs() - g_run.measureStartMs) / 1000.0
                       : 0;
  }
  s.mbps = Mbps(engine::IntervalSpeed(r.interval));
  s.averageMbps = Mbps(engine::AverageSpeed(r.total));
  s.totalBytes = static_cast<int64_t>(r.total.bytes);
  s.reportMs = static_cast<int64_t>(r.reportTime);
  s.intervalMs = static_cast<int32_t>(r.interval.durationMs);
  if (g_run.measuresLoss) {
    s.lossPercent = LossOf(r.interval);
    s.jitterMs = r.interval.jitter;
    // The engine measures a delay (receive less send time) only for the
    // pulse download; elsewhere the records carry 0 for it.
    if (g_run.pulse && g_run.result->plan.direction == Direction::kDown)
      s.delayMs = r.interval.delay;
  }
  g_run.result->samples.push_back(s);
  g_run.lastMbps = s.mbps;
  g_run.lastAverage = s.averageMbps;
  g_run.measuredSec = s.elapsedSec;
  g_run.recordAtMs = getTimeMs();
}

void OnEvent(int, int code, void* data) {
  if (code == engine::kEventPulseBegin || code == engine::kEventPulseFinished) {
    ts::MutexLock lock(&g_run.mutex);
    if (!g_run.pulse) return;
    int64_t& at = code == engine::kEventPulseBegin ? g_run.measureStartMs : g_run.finishedAtMs;
    if (at == 0) at = getTimeMs();
    return;
  }
  if (code == engine::kEventLastPacket) {
    wire::QosRecord r;
    if (data != nullptr) {
      wire::DecodeQosRecord(static_cast<const uint8_t*>(data), wire::kQosRecordSize, &r);
    }
    ts::MutexLock lock(&g_run.mutex);
    if (g_run.result != nullptr && !g_run.finished.exchange(true)) {
      TestResult& res = *g_run.result;
      res.hasFinal = true;
      res.averageMbps = Mbps(engine::AverageSpeed(r.total));
      res.totalBytes = static_cast<int64_t>(r.total.bytes);
      res.durationSec = static_cast<double>(static_cast<int32_t>(r.total.durationMs)) / 1000.0;
      res.finalReportMs = static_cast<int64_t>(r.reportTime);
      if (g_run.pulse) {
        const int64_t end = g_run.finishedAtMs > 0 ? g_run.finishedAtMs : getTimeMs();
        const double wall =
            g_run.measureStartMs > 0 ? static_cast<double>(end - g_run.measureStartMs) / 1000.0 : 0;
        const double length = static_cast<double>(res.plan.timeSec);
        res.durationSec = std::fabs(wall - length) <= 0.5 ? length : wall;
      }
      if (g_run.measuresLoss) {
        res.lossPercent = LossOf(r.total);
        res.jitterMs = r.total.jitter;
      }
    }
    g_run.ended.store(true);
  } else if (code == engine::kEventStopped || code == engine::kEventNoConnection ||
             code == engine::kEventDisconnect106) {
    g_run.ended.store(true);
  }
}

// Shows the warm-up until the first record, then the measured time, which
// runs on between records but never past the test's time.
void ShowProgress(const TestResult& result, ProgressLine* progress) {
  double mbps, avg, measured;
  int64_t record_at;
  {
    ts::MutexLock lock(&g_run.mutex);
    mbps = g_run.lastMbps;
    avg = g_run.lastAverage;
    measured = g_run.measuredSec;
    record_at = g_run.recordAtMs;
  }
  if (record_at == 0) {
    progress->Warmup(result.name, result.plan.timeSec);
    return;
  }
  double elapsed = measured + static_cast<double>(getTimeMs() - record_at) / 1000.0;
  progress->Update(result.name, elapsed, result.plan.timeSec, mbps, avg);
}

}  // namespace

TestOptions OptionsFor(const TestPlan& plan, const Endpoint& server) {
  TestOptions o;
  memset(&o, 0, sizeof(o));
  strncpy(o.server, server.host.c_str(), sizeof(o.server) - 1);
  o.port = server.port;
  o.protocal = (plan.kind == Kind::kUdp || plan.kind == Kind::kPulse) ? 0 : 1;
  o.type = plan.direction == Direction::kUp ? 1 : 0;
  o.time = plan.timeSec;
  o.nodataflowtimeout = plan.nodataSec;
  o.tcpwinsize = plan.windowKiB;
  o.packetsize = plan.packetSize;
  o.tcppacketsize = plan.packetSize;
  o.threadcount = plan.connections;
  o.bandwidth = plan.bandwidth;
  o.mode = plan.kind == Kind::kPulse ? 3 : 0;
  return o;
}

TestResult RunEngineTest(const TestPlan& plan, ProgressLine* progress) {
  TestResult result;
  result.plan = plan;
  result.name = TestName(plan);
  std::vector<Endpoint> servers =
      plan.kind == Kind::kMulti ? plan.servers : std::vector<Endpoint>{plan.server};
  result.error = CheckBeforeTest(plan);
  if (!result.error.empty()) return result;
  // TCP tests: what the kernel counts of each connection, from the first
  // record on (the UDP tests' TCP connection carries no data).
  std::unique_ptr<SocketCensus> census;
  if (plan.kind == Kind::kTcp || plan.kind == Kind::kMulti)
    census.reset(new SocketCensus(servers, plan.direction == Direction::kUp));
  {
    ts::MutexLock lock(&g_run.mutex);
    g_run.result = &result;
    g_run.measuresLoss = plan.kind == Kind::kUdp || plan.kind == Kind::kPulse;
    g_run.lastMbps = g_run.lastAverage = g_run.measuredSec = 0;
    g_run.recordAtMs = 0;
    g_run.pulse = plan.kind == Kind::kPulse;
    g_run.measureStartMs = g_run.finishedAtMs = 0;
  }
  g_run.ended.store(false);
  g_run.finished.store(false);

  // The engine's own drivers, with this run's callbacks and progress line.
  engine::DriverHooks hooks;
  hooks.onEvent = OnEvent;
  hooks.onProgress = OnProgress;
  hooks.running = [] { return !g_run.ended.load() && !Interrupted(); };
  hooks.onPoll = [&result, progress, &census](int64_t) {
    ShowProgress(result, progress);
    if (census == nullptr) return;
    bool recorded;
    {
      ts::MutexLock lock(&g_run.mutex);
      recorded = g_run.recordAtMs != 0 && !g_run.ended.load();
    }
    if (!recorded) return;
    if (census->started()) {
      census->Sample();
    } else {
      census->Start();
    }
  };
  hooks.waitWhenRefused = false;
  hooks.timing.pollMs = 100;
  int driven;
  if (plan.kind == Kind::kMulti) {
    std::vector<engine::TestParams> records;
    for (const Endpoint& e : servers) {
      records.push_back(engine::BuildTestParams(OptionsFor(plan, e), false));
      records.back().protocal = 1;
    }
    driven = engine::DriveMultiTest(plan.direction == Direction::kUp ? 1 : 0, records, hooks);
    if (driven == engine::kDriverRefused) result.error = "the engine refused the multi-server test";
  } else {
    // The pulse test reads its rates when it is configured.
    std::unique_ptr<PulseConfigScope> pulse_config;
    if (plan.kind == Kind::kPulse) pulse_config.reset(new PulseConfigScope(plan.bandwidth));
    driven = engine::DriveSingleTest(engine::BuildTestParams(OptionsFor(plan, plan.server), true),
                                     hooks);
    if (driven == engine::kDriverRefused) {
      result.error = "this engine build has no " + result.name + " test";
    }
  }
  if (driven == -1) result.error = "the engine could not create its context";
  progress->Done();

  ts::MutexLock lock(&g_run.mutex);
  g_run.result = nullptr;
  if (census != nullptr && census->counted()) {
    result.connectionsMeasured = census->MostMoving();
    if (plan.kind == Kind::kMulti) result.perServer = census->Figures();
  }
  if (result.error.empty() && !result.hasFinal) {
    if (!result.samples.empty()) {
      const Sample& last = result.samples.back();
      result.averageMbps = last.averageMbps;
      result.totalBytes = last.totalBytes;
      result.durationSec = last.elapsedSec;
    }
  }
  return result;
}

}  // namespace runner
