// Picks the way each test is run: in-process engine, the launcher library,
// the HTTP or the FTP test library (the libraries are loaded at run time
// from the deliverables' directory, as the application loads them).
#ifndef VARNO_TOOLS_RUNNER_BACKENDS_H_
#define VARNO_TOOLS_RUNNER_BACKENDS_H_

#include <string>

#include "tools/runner/report.h"
#include "tools/runner/run_types.h"

namespace runner {

TestResult RunTest(const TestPlan& plan, const std::string& lib_dir, ProgressLine* progress);

// The directory of the running program (the deliverables sit beside it).
std::string DefaultLibDir(const char* argv0);

}  // namespace runner

#endif  // VARNO_TOOLS_RUNNER_BACKENDS_H_
