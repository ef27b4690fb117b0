// The runner's command line.
#ifndef VARNO_TOOLS_RUNNER_ARGS_H_
#define VARNO_TOOLS_RUNNER_ARGS_H_

#include <string>
#include <vector>

#include "tools/runner/run_types.h"

namespace runner {

struct RunnerOptions {
  std::vector<TestPlan> tests;
  std::string jsonPath;
  std::string chartPath;
  std::string libDir;  // where the deliverables are; default: beside the runner
  std::string link;    // --link preset: engine tests over an emulated link
  bool help = false;
  bool quiet = false;  // no live progress line
};

// Parses argv. Returns an empty string on success, else a one-line error.
std::string ParseArgs(const std::vector<std::string>& args, RunnerOptions* out);

// Parses "host:port". False when the text is not of that form or the port
// is not 1-65535.
bool ParseEndpoint(const std::string& text, Endpoint* out);

extern const char kUsage[];

}  // namespace runner

#endif  // VARNO_TOOLS_RUNNER_ARGS_H_
