// What a transfer library's callbacks feed while the runner measures one
// HTTP or FTP test: they run on the library's threads, so the state is
// guarded by its mutex.
#ifndef VARNO_TOOLS_RUNNER_TRANSFER_RUN_H_
#define VARNO_TOOLS_RUNNER_TRANSFER_RUN_H_

#include <cstdint>

#include "platform/mutex.h"
#include "tools/runner/report.h"
#include "tools/runner/run_types.h"

namespace runner {

struct TransferRun {
  ts::Mutex mutex;
  // null: no test runs, reports are ignored
  TestResult* result GUARDED_BY(mutex) PT_GUARDED_BY(mutex) = nullptr;
  ProgressLine* progress GUARDED_BY(mutex) = nullptr;
  int64_t firstDataMs GUARDED_BY(mutex) = 0;  // 0 until the first data (or report)
  int64_t lastBytes GUARDED_BY(mutex) = 0;    // total of the last report
  bool ended GUARDED_BY(mutex) = false;       // the library reported the test's end

  // Starts a test that fills `r`.
  void Begin(TestResult* r, ProgressLine* p) EXCLUDES(mutex);
  // The sample of a report of `total` bytes whose interval took
  // `interval_ms`; its average runs from the first data.
  Sample SampleLocked(int64_t total, int32_t interval_ms) REQUIRES(mutex);
  // Keeps `s` and shows it on the progress line.
  void RecordLocked(const Sample& s) REQUIRES(mutex);
};

}  // namespace runner

#endif  // VARNO_TOOLS_RUNNER_TRANSFER_RUN_H_
