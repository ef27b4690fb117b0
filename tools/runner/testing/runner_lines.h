// Test helper: varno-runner run as a person runs it, inside a network
// namespace (`ip netns exec`), and its NDJSON read back: each second's
// wall-clock span and kernel figures, and the final's.
#ifndef VARNO_TOOLS_RUNNER_TESTING_RUNNER_LINES_H_
#define VARNO_TOOLS_RUNNER_TESTING_RUNNER_LINES_H_

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "engine/testing/e2e_support.h"
#include "testing/netns_pair.h"

namespace varno_testing {

// A number of a flat JSON line (a key may name a path into an object, as
// `idle_latency_ms": {"median`); NaN when it is null or missing.
inline double NumberField(const std::string& line, const std::string& key) {
  const std::string v = JsonField(line, key);
  char* end = nullptr;
  const double d = strtod(v.c_str(), &end);
  return end == v.c_str() ? NAN : d;
}

// A whole number field; 0 for null.
inline int64_t Whole(double v) { return std::isfinite(v) ? static_cast<int64_t>(v) : 0; }

struct RunnerSecond {
  int64_t reportMs = 0, intervalMs = 0;  // the span (reportMs - intervalMs, reportMs]
  double loadedMs = NAN, rttMs = NAN, retransmits = NAN, cwnd = NAN;
};

struct RunnerRun {
  bool ok = false;
  std::string output;  // the runner's own (the table, errors)
  std::vector<RunnerSecond> seconds;
  bool hasFinal = false;
  int64_t finalReportMs = 0;
  double durationS = NAN, retransmits = NAN, idleMs = NAN, loadedMs = NAN;
};

// Runs `runner` with `args` in namespace `ns`, its NDJSON into `file`.
inline RunnerRun RunRunnerIn(const std::string& runner, const std::string& ns,
                             const std::vector<std::string>& args, const std::string& file,
                             int timeoutMs) {
  std::vector<std::string> argv = {Tool("ip"), "netns", "exec", ns, runner};
  argv.insert(argv.end(), args.begin(), args.end());
  for (const char* a : {"--quiet", "--format", "ndjson", "--json"}) argv.push_back(a);
  argv.push_back(file);
  RunnerRun run;
  const int rc = Run(argv, &run.output, timeoutMs);
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (line.find("\"type\": \"interval\"") != std::string::npos) {
      RunnerSecond s;
      s.reportMs = Whole(NumberField(line, "report_ms"));
      s.intervalMs = Whole(NumberField(line, "interval_ms"));
      s.loadedMs = NumberField(line, "loaded_ms");
      s.rttMs = NumberField(line, "rtt_ms");
      s.retransmits = NumberField(line, "retransmits");
      s.cwnd = NumberField(line, "cwnd");
      run.seconds.push_back(s);
    } else if (line.find("\"type\": \"final\"") != std::string::npos) {
      run.hasFinal = line.find("\"has_final\": true") != std::string::npos;
      run.durationS = NumberField(line, "duration_s");
      run.finalReportMs = Whole(NumberField(line, "report_ms"));
      run.retransmits = NumberField(line, "retransmits");
      run.idleMs = NumberField(line, "idle_latency_ms\": {\"median");
      run.loadedMs = NumberField(line, "loaded_latency_ms\": {\"median");
    }
  }
  run.ok = rc == 0 && run.hasFinal;
  return run;
}

}  // namespace varno_testing

#endif  // VARNO_TOOLS_RUNNER_TESTING_RUNNER_LINES_H_
