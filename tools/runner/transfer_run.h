// What a transfer library's callbacks feed while the runner measures one
// HTTP or FTP test: they run on the library's threads, so the state is
// guarded by its mutex.
#ifndef VARNO_TOOLS_RUNNER_TRANSFER_RUN_H_
#define VARNO_TOOLS_RUNNER_TRANSFER_RUN_H_

#include <cstdint>
#include <mutex>

#include "tools/runner/report.h"
#include "tools/runner/run_types.h"

namespace runner {

struct TransferRun {
  std::mutex mutex;
  TestResult* result = nullptr;  // null: no test runs, reports are ignored
  ProgressLine* progress = nullptr;
  int64_t firstDataMs = 0;  // 0 until the first data (or report)
  int64_t lastBytes = 0;    // total of the last report
  bool ended = false;       // the library reported the test's end

  // Starts a test that fills `r`; mutex not held.
  void Begin(TestResult* r, ProgressLine* p);
  // The sample of a report of `total` bytes whose interval took
  // `interval_ms`; its average runs from the first data. Mutex held.
  Sample SampleLocked(int64_t total, int32_t interval_ms);
  // Keeps `s` and shows it on the progress line. Mutex held.
  void RecordLocked(const Sample& s);
};

}  // namespace runner

#endif  // VARNO_TOOLS_RUNNER_TRANSFER_RUN_H_
