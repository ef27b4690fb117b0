/*
 * Runs a measurement from options to teardown on the calling thread. RunSingleTest and
 * RunMultiTest reset the shared engine state, build the parameter records and pass them to the
 * matching Drive function. That function creates a context, configures and starts the test, and
 * polls until the running flag clears or the limit passes. The test's end therefore reaches the
 * driver only through that flag or the hook replacing it, and teardown follows in either case.
 */
#include "engine/core/drivers.h"

#include <algorithm>
#include <exception>
#include <vector>

#include "engine/base/ts_clock.h"
#include "engine/core/engine_context.h"
#include "engine/core/engine_state.h"
#include "engine/core/multi_engine_context.h"
#include "engine/records/params.h"
#include "logging/ts_print.h"

namespace engine {

int64_t DriverLimitMs(int32_t time, int32_t nodataflowtimeout) {
  // Added as unsigned because signed overflow would be undefined. A sum that wraps to a negative
  // limit ends the wait at its first check.
  int32_t sum =
      static_cast<int32_t>(static_cast<uint32_t>(time) + static_cast<uint32_t>(nodataflowtimeout));
  return static_cast<int64_t>(sum) * 1000;
}

int64_t MultiDriverLimitMs(const std::vector<TestParams>& records) {
  // Starting from 0 means an empty list gives a limit of 0 and negative fields count as 0.
  int32_t time = 0, nodata = 0;
  for (const TestParams& r : records) {
    time = std::max(time, r.time2);
    nodata = std::max(nodata, r.nodataflowtimeout);
  }
  return DriverLimitMs(time, nodata);
}

namespace {

void ResetState() {
  EngineState& s = State();
  // Must be set before the test starts: a 0 left from the previous run would end the wait at once.
  s.running.store(1);
  s.finished.store(0);
  s.sink.store(PrintingSink);
}

// Polls until the test ends or `limit_ms` have passed since `start_ms`,
// then sleeps the grace period.
void WaitForEnd(int64_t start_ms, int64_t limit_ms, const DriverHooks& hooks) {
  auto running = [&hooks] { return hooks.running ? hooks.running() : State().running.load() != 0; };
  while (running()) {
    // Checked only between sleeps, so the wait can overrun by up to one poll: a limit of 1500 ms
    // polled every 1000 ms ends at about 2000 ms.
    if (getTimeMs() - start_ms >= limit_ms) break;
    TSSleep(hooks.timing.pollMs);
    if (hooks.onPoll) hooks.onPoll(getTimeMs() - start_ms);
  }
  TSSleep(hooks.timing.graceMs);
}

void LogCompileInfo() { TSPrint("compile info: %s %s", __DATE__, __TIME__); }

}  // namespace

int DriveSingleTest(const TestParams& params, const DriverHooks& hooks) {
  EngineContext* context = UP01(0, hooks.onEvent, hooks.onProgress, hooks.userPointer);
  State().currentContext.store(context);
  if (context == nullptr) {
    TSPrint("UP01 null\n");
    return -1;
  }
  const bool refused = UP02(context, params) != 0;
  int64_t start = getTimeMs();
  if (!refused || hooks.waitWhenRefused) {
    UP03(context);
    // Taken after UP03 returns, so time spent starting the test does not count against the limit.
    start = getTimeMs();
    WaitForEnd(start, DriverLimitMs(params.time2, params.nodataflowtimeout), hooks);
  }
  // An exception from the teardown is logged and dropped here, so the context pointer is still
  // cleared and the result returned.
  try {
    UP05(context);
  } catch (...) {
    TSPrint("UP05 Exception\n");
  }
  State().currentContext.store(nullptr);
  return refused ? kDriverRefused : 0;
}

int DriveMultiTest(int type, const std::vector<TestParams>& records, const DriverHooks& hooks) {
  MultiEngineContext* context = UP011(0, hooks.onEvent, hooks.onProgress, hooks.userPointer);
  State().currentContext.store(context);
  if (context == nullptr) {
    TSPrint("UP011 null\n");
    return -1;
  }
  const bool refused = UP012(context, type, records) != 0;
  if (!refused || hooks.waitWhenRefused) {
    UP013(context);
    int64_t start = getTimeMs();
    int64_t limit = MultiDriverLimitMs(records);
    // Only the logged number is narrowed to int; the wait uses the 64-bit limit.
    TSPrint("durationms: %d\n", static_cast<int>(limit));
    WaitForEnd(start, limit, hooks);
  }
  try {
    UP015(context);
  } catch (...) {
    TSPrint("UP05 Exception\n");
  }
  State().currentContext.store(nullptr);
  return refused ? kDriverRefused : 0;
}

int RunSingleTest(const TestOptions& o, const DriverTiming& timing) {
  LogCompileInfo();
  TSPrint(
      "mode:%d, protocal:%d, time:%d, nodataflowtimeout:%d, packetsize:%d, bandwidth:%lld, "
      "threadcount:%d\n, buffersize:%d, tcpwinsize:%d\n",
      o.mode, o.protocal, o.time, o.nodataflowtimeout, o.packetsize,
      static_cast<long long>(o.bandwidth), o.threadcount, o.buffersize, o.tcpwinsize);
  ResetState();
  DriverHooks hooks;
  hooks.userPointer = &State().running;
  hooks.timing = timing;
  // A refused configuration is reported as 0 too; only a missing context gives -1.
  return DriveSingleTest(BuildTestParams(o, true), hooks) == -1 ? -1 : 0;
}

int RunMultiTest(int type, int count, const TestOptions* entries, const DriverTiming& timing) {
  LogCompileInfo();
  TSPrint("type:%d, count:%d\n", type, count);
  // Returns before ResetState, so the engine state stays as it was.
  if (count <= 0 || count > kMaxMultiEntries || entries == nullptr) {
    // No entry to take the limit from: nothing is measured.
    TSPrint("no multi entry\n");
    return 0;
  }
  ResetState();
  std::vector<TestParams> records;
  records.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) records.push_back(BuildTestParams(entries[i], false));
  DriverHooks hooks;
  hooks.timing = timing;
  return DriveMultiTest(type, records, hooks) == -1 ? -1 : 0;
}

}  // namespace engine
