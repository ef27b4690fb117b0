// Runs HTTP(S) download tests through the HTTP test library
// (libquillomab.so), loaded by path as the HTTP test bridge loads it.
// Main thread only.
#ifndef VARNO_TOOLS_RUNNER_HTTP_BACKEND_H_
#define VARNO_TOOLS_RUNNER_HTTP_BACKEND_H_

#include <string>

#include "tools/runner/report.h"
#include "tools/runner/run_types.h"

namespace runner {

TestResult RunHttpTest(const TestPlan& plan, const std::string& lib_dir, ProgressLine* progress);

}  // namespace runner

#endif  // VARNO_TOOLS_RUNNER_HTTP_BACKEND_H_
