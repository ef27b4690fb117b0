// The runner's command line.
#ifndef VARNO_TOOLS_RUNNER_ARGS_H_
#define VARNO_TOOLS_RUNNER_ARGS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "tools/runner/run_types.h"

namespace runner {

struct RunnerOptions {
  std::vector<TestPlan> tests;
  std::string jsonPath;
  std::string chartPath;
  std::string libDir;           // where the deliverables are; default: beside the runner
  std::string link;             // --link preset: engine tests over an emulated link
  std::string format = "json";  // of --json: json, ndjson or csv
  bool help = false;
  bool version = false;
  bool quiet = false;  // no live progress line
};

// Parses argv. Returns an empty string on success, else a one-line error.
std::string ParseArgs(const std::vector<std::string>& args, RunnerOptions* out);

// The rate of a UDP test given no --bandwidth, bit/s.
constexpr int64_t kDefaultUdpRate = 10000000;

// The port of a --server given without one.
constexpr int kDefaultServerPort = 5201;

// Parses "HOST[:PORT]" into a dotted IPv4 address (a name is resolved) and
// a port. Empty on success, else what is wrong.
std::string ParseEndpoint(const std::string& text, Endpoint* out);

extern const char kUsage[];

}  // namespace runner

#endif  // VARNO_TOOLS_RUNNER_ARGS_H_
