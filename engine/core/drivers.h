// The drivers that run one measurement per process: build the records,
// create and start the test, wait for its end or the time limit, destroy it.
// Main thread only.
#ifndef VARNO_ENGINE_CORE_DRIVERS_H_
#define VARNO_ENGINE_CORE_DRIVERS_H_

#include <cstdint>
#include <functional>
#include <vector>

#include "engine/core/engine_state.h"
#include "engine/kinds/kind_base.h"
#include "engine/records/options.h"
#include "engine/records/params.h"

namespace engine {

// Waiting rhythm of the drivers: poll the running flag every second, then
// allow one second of grace before destroying the test.
struct DriverTiming {
  int pollMs = 1000;
  int graceMs = 1000;
};

// Milliseconds the driver waits at most: (time + nodataflowtimeout) * 1000,
// the sum taken in 32 bits and the product in 64.
int64_t DriverLimitMs(int32_t time, int32_t nodataflowtimeout);

// The multi driver's limit: DriverLimitMs of the largest `time` and the
// largest `nodataflowtimeout` over all records. A multi test runs as long
// as its longest entry, so a limit from the first record alone could end
// the wait (and the test) before its final report.
int64_t MultiDriverLimitMs(const std::vector<TestParams>& records);

// Where a driven test reports and how the driver waits for it. The
// defaults are the engine's own: its callbacks, its running flag, no
// observer. The host runner passes its own, so that both run tests the
// same way.
struct DriverHooks {
  EventCallback onEvent = EngineEventCallback;
  ProgressCallback onProgress = EngineProgressCallback;
  void* userPointer = nullptr;
  // True while the test runs; null: the engine's running flag.
  std::function<bool()> running;
  // Called after every poll of the wait with the ms since the test began.
  std::function<void(int64_t)> onPoll;
  // A test refused by its configuration is still waited for, up to the
  // limit (what the engine does); false returns at once.
  bool waitWhenRefused = true;
  DriverTiming timing;
};

// Results of DriveSingleTest and DriveMultiTest besides 0 and -1 (no
// context): the test refused its configuration.
constexpr int kDriverRefused = -2;

// Creates the context and the test, configures and starts it, waits for
// its end (hooks.running) or the limit, allows the grace, destroys it.
int DriveSingleTest(const TestParams& params, const DriverHooks& hooks);
// Likewise for a multi-server test of `type` over `records`; the limit
// is MultiDriverLimitMs.
int DriveMultiTest(int type, const std::vector<TestParams>& records, const DriverHooks& hooks);

// Returns 0, or -1 when no context could be created.
int RunSingleTest(const TestOptions& options, const DriverTiming& timing = DriverTiming());

// Returns 0, or -1 when no context could be created. With count 0 (nothing
// accepted, or the parse failed) it ends at once without a test.
int RunMultiTest(int type, int count, const TestOptions* entries,
                 const DriverTiming& timing = DriverTiming());

}  // namespace engine

#endif  // VARNO_ENGINE_CORE_DRIVERS_H_
