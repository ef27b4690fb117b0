// The drivers that run one measurement per process: build the records,
// create and start the test, wait for its end or the time limit, destroy it.
// Main thread only.
#ifndef VARNO_ENGINE_CORE_DRIVERS_H_
#define VARNO_ENGINE_CORE_DRIVERS_H_

#include <cstdint>
#include <vector>

#include "engine/core/test_options.h"
#include "engine/core/test_params.h"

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

// Returns 0, or -1 when no context could be created.
int RunSingleTest(const TestOptions& options, const DriverTiming& timing = DriverTiming());

// Returns 0, or -1 when no context could be created. With count 0 (nothing
// accepted, or the parse failed) it ends at once without a test.
int RunMultiTest(int type, int count, const TestOptions* entries,
                 const DriverTiming& timing = DriverTiming());

}  // namespace engine

#endif  // VARNO_ENGINE_CORE_DRIVERS_H_
