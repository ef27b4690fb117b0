// Runs engine tests the way the application does: through the launcher
// library (UP301 / UP401 / UP501), which starts the engine executable and
// rebuilds records from its result lines. Those lines carry speeds and times
// only, so loss and jitter are not shown in this mode. Main thread only.
#ifndef VARNO_TOOLS_RUNNER_LAUNCHER_BACKEND_H_
#define VARNO_TOOLS_RUNNER_LAUNCHER_BACKEND_H_

#include <string>

#include "tools/runner/report.h"
#include "tools/runner/run_types.h"

namespace runner {

TestResult RunThroughLauncher(const TestPlan& plan, const std::string& lib_dir,
                              ProgressLine* progress);

}  // namespace runner

#endif  // VARNO_TOOLS_RUNNER_LAUNCHER_BACKEND_H_
