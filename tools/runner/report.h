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
  // Where the line is written from now on (a terminal stays a terminal).
  void SetOutput(FILE* out) { out_ = out; }

 private:
  FILE* out_;
  bool enabled_;
  bool tty_;
  bool open_ = false;
  int last_second_ = -1;  // off a terminal: one line per second at most
  bool warmup_shown_ = false;
};

std::string SummaryTable(const std::vector<TestResult>& results);
// The note column: the error, else every note and the remark.
std::string TableNote(const TestResult& r);
// `interrupted`: the run was stopped by a signal before its last test ended.
std::string ToJson(const std::vector<TestResult>& results, bool interrupted = false);
// One JSON object a line: each test's seconds ("type": "interval"), then
// its final ("type": "final"), and last {"type": "end", "interrupted": ...}.
std::string ToNdjson(const std::vector<TestResult>& results, bool interrupted);
// One row per second and one final row per test, with a header row.
std::string ToCsv(const std::vector<TestResult>& results);
std::string ToSvgChart(const std::vector<TestResult>& results);

// Writes `text` to `path`; false with errno set on failure.
bool WriteFile(const std::string& path, const std::string& text);

}  // namespace runner

#endif  // VARNO_TOOLS_RUNNER_REPORT_H_
