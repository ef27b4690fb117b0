#include "tools/runner/engine_backend.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/base/ts_clock.h"
#include "engine/core/drivers.h"
#include "engine/core/engine_context.h"
#include "engine/core/engine_state.h"
#include "engine/core/multi_engine_context.h"
#include "engine/core/results.h"
#include "engine/core/test_params.h"
#include "tools/runner/pulse_config_scope.h"

namespace runner {
namespace {

// The callbacks are plain function pointers, so the run they feed is
// reached through this pointer; one engine test runs at a time.
struct ActiveRun {
  std::mutex mutex;  // guards result and samples against the test's threads
  TestResult* result = nullptr;
  bool measuresLoss = false;
  int64_t startMs = 0;
  std::atomic<bool> ended{false};
  std::atomic<bool> finished{false};
  // Latest figures for the progress line.
  double lastMbps = 0;
  double lastAverage = 0;
};
ActiveRun g_run;

double Mbps(int64_t bits_per_second) { return static_cast<double>(bits_per_second) / 1e6; }

// The exact share: the engine's own LossPercent truncates to whole percent
// (what the progress callbacks carry), too coarse for 0.1 % links.
double LossOf(const wire::QosBlock& b) {
  return b.packets > 0 ? 100.0 * static_cast<double>(b.lost) / static_cast<double>(b.packets) : 0;
}

void OnProgress(int, wire::QosRecord r) {
  std::lock_guard<std::mutex> lock(g_run.mutex);
  if (g_run.result == nullptr || g_run.finished.load()) return;
  Sample s;
  s.elapsedSec = static_cast<double>(getTimeMs() - g_run.startMs) / 1000.0;
  s.mbps = Mbps(engine::IntervalSpeed(r.interval));
  s.averageMbps = Mbps(engine::AverageSpeed(r.total));
  s.totalBytes = static_cast<int64_t>(r.total.bytes);
  if (g_run.measuresLoss) {
    s.lossPercent = LossOf(r.interval);
    s.jitterMs = r.interval.jitter;
    s.delayMs = r.interval.delay;
  }
  g_run.result->samples.push_back(s);
  g_run.lastMbps = s.mbps;
  g_run.lastAverage = s.averageMbps;
}

void OnEvent(int, int code, void* data) {
  if (code == engine::kEventLastPacket) {
    wire::QosRecord r;
    if (data != nullptr) {
      wire::DecodeQosRecord(static_cast<const uint8_t*>(data), wire::kQosRecordSize, &r);
    }
    std::lock_guard<std::mutex> lock(g_run.mutex);
    if (g_run.result != nullptr && !g_run.finished.exchange(true)) {
      TestResult& res = *g_run.result;
      res.hasFinal = true;
      res.averageMbps = Mbps(engine::AverageSpeed(r.total));
      res.totalBytes = static_cast<int64_t>(r.total.bytes);
      res.durationSec = static_cast<double>(static_cast<int32_t>(r.total.durationMs)) / 1000.0;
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

// Waits for the end event or the driver's limit, updating the progress line.
void Wait(const TestResult& result, int64_t limit_ms, ProgressLine* progress) {
  while (!g_run.ended.load() && getTimeMs() - g_run.startMs < limit_ms) {
    TSSleep(100);
    double mbps, avg;
    {
      std::lock_guard<std::mutex> lock(g_run.mutex);
      mbps = g_run.lastMbps;
      avg = g_run.lastAverage;
    }
    progress->Update(result.name, static_cast<double>(getTimeMs() - g_run.startMs) / 1000.0,
                     result.plan.timeSec, mbps, avg);
  }
  progress->Done();
  // Grace before destruction, as the engine's own driver gives its tests.
  TSSleep(1000);
}

}  // namespace

TestResult RunEngineTest(const TestPlan& plan, ProgressLine* progress) {
  TestResult result;
  result.plan = plan;
  result.name = TestName(plan);
  std::vector<Endpoint> servers =
      plan.kind == Kind::kMulti ? plan.servers : std::vector<Endpoint>{plan.server};
  if (plan.kind != Kind::kMulti) {
    std::string error = CheckReachable(plan.server, 3000);
    if (!error.empty()) {
      result.error = error;
      return result;
    }
  }
  {
    std::lock_guard<std::mutex> lock(g_run.mutex);
    g_run.result = &result;
    g_run.measuresLoss = plan.kind == Kind::kUdp || plan.kind == Kind::kPulse;
    g_run.startMs = getTimeMs();
    g_run.lastMbps = g_run.lastAverage = 0;
  }
  g_run.ended.store(false);
  g_run.finished.store(false);
  int64_t limit = engine::DriverLimitMs(plan.timeSec, plan.nodataSec);

  if (plan.kind == Kind::kMulti) {
    engine::MultiEngineContext* context = engine::UP011(0, OnEvent, OnProgress, nullptr);
    std::vector<engine::TestParams> records;
    for (const Endpoint& e : servers) {
      records.push_back(engine::BuildTestParams(OptionsFor(plan, e), false));
      records.back().protocal = 1;
    }
    if (engine::UP012(context, plan.direction == Direction::kUp ? 1 : 0, records) != 0) {
      result.error = "the engine refused the multi-server test";
    } else {
      engine::UP013(context);
      Wait(result, limit, progress);
    }
    engine::UP015(context);
  } else {
    engine::EngineContext* context = engine::UP01(0, OnEvent, OnProgress, nullptr);
    int configured;
    {
      // The pulse test reads its rates in UP02.
      std::unique_ptr<PulseConfigScope> pulse_config;
      if (plan.kind == Kind::kPulse) pulse_config.reset(new PulseConfigScope(plan.bandwidth));
      configured =
          engine::UP02(context, engine::BuildTestParams(OptionsFor(plan, plan.server), true));
    }
    if (configured != 0) {
      result.error = "this engine build has no " + result.name + " test";
    } else {
      engine::UP03(context);
      Wait(result, limit, progress);
    }
    engine::UP05(context);
  }

  std::lock_guard<std::mutex> lock(g_run.mutex);
  g_run.result = nullptr;
  if (result.error.empty() && !result.hasFinal) {
    result.error = result.samples.empty() ? "no data from the server" : "no final result";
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
