// What the runner shows and writes: the live progress line, the summary
// table, the JSON file and the SVG chart.
#ifndef VARNO_TOOLS_RUNNER_REPORT_H_
#define VARNO_TOOLS_RUNNER_REPORT_H_

#include <cstdio>
#include <string>
#include <vector>

#include "tools/runner/run_types.h"

namespace runner {

// One line per test: "elapsed of total, current and average Mbit/s",
// rewritten in place on a terminal, a line a second elsewhere.
class ProgressLine {
 public:
  ProgressLine(FILE* out, bool enabled);
  // `elapsed` is shown within 0 .. `total`.
  void Update(const std::string& name, double elapsed, double total, double mbps, double avg);
  // Before the measured time begins.
  void Warmup(const std::string& name, double total);
  void Done();

 private:
  FILE* out_;
  bool enabled_;
  bool tty_;
  bool open_ = false;
  int last_second_ = -1;  // off a terminal: one line per second at most
  bool warmup_shown_ = false;
};

std::string SummaryTable(const std::vector<TestResult>& results);
std::string ToJson(const std::vector<TestResult>& results);
std::string ToSvgChart(const std::vector<TestResult>& results);

// Writes `text` to `path`; false with errno set on failure.
bool WriteFile(const std::string& path, const std::string& text);

}  // namespace runner

#endif  // VARNO_TOOLS_RUNNER_REPORT_H_
