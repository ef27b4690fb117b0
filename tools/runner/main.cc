// varno-runner: runs measurements with the project's libraries and shows
// live progress, a summary table, and optionally JSON and an SVG chart.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tools/runner/args.h"
#include "tools/runner/backends.h"
#include "tools/runner/engine_backend.h"
#include "tools/runner/interrupt.h"
#include "tools/runner/link_session.h"
#include "tools/runner/report.h"

namespace {

// Whether `path` can be written, without leaving a file there when it
// could not be before: checked before any test, so that a wrong path does
// not cost a run. Empty when it can, else why not.
std::string CheckWritable(const std::string& path) {
  if (path == "-") return "";
  const bool existed = access(path.c_str(), F_OK) == 0;
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return strerror(errno);
  close(fd);
  if (!existed) unlink(path.c_str());
  return "";
}

// Writes `text` to `path` ("-": standard output); false with errno set.
bool WriteOut(const std::string& path, const std::string& text) {
  if (path != "-") return runner::WriteFile(path, text);
  const bool ok = fwrite(text.data(), 1, text.size(), stdout) == text.size();
  return fflush(stdout) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  // The engine runs in this process; its log stays in its file, not on the
  // screen that shows the progress line.
  platform::SetHostLogToStderr(false);
  std::vector<std::string> args(argv + 1, argv + argc);
  runner::RunnerOptions options;
  std::string error = runner::ParseArgs(args, &options);
  if (!error.empty()) {
    fprintf(stderr, "varno-runner: %s\n", error.c_str());
    return 2;
  }
  if (options.help) {
    fputs(runner::kUsage, stdout);
    return 0;
  }
  if (options.version) {
    printf("varno-runner %s\n", VARNO_VERSION);
    return 0;
  }
  for (const std::string* path : {&options.jsonPath, &options.chartPath}) {
    if (path->empty()) continue;
    const std::string why = CheckWritable(*path);
    if (!why.empty()) {
      fprintf(stderr, "varno-runner: cannot write %s: %s\n", path->c_str(), why.c_str());
      return 2;
    }
  }
  if (options.chartPath == "-" && options.jsonPath == "-") {
    fprintf(stderr, "varno-runner: --json - and --chart - would share standard output\n");
    return 2;
  }
  if (options.libDir.empty()) options.libDir = runner::DefaultLibDir(argv[0]);
  // With the figures on standard output, what a person reads goes to
  // standard error.
  FILE* screen = options.jsonPath == "-" || options.chartPath == "-" ? stderr : stdout;

  runner::LinkSession link;
  if (!options.link.empty()) {
    const runner::LinkStatus started = link.Start(options.link, options.libDir);
    if (started.fault != runner::LinkFault::kNone) {
      fprintf(stderr, "varno-runner: --link %s: %s\n", options.link.c_str(), started.text.c_str());
      // 3 only where the machine refuses namespaces: scripts may skip that,
      // never a link that is broken.
      return started.fault == runner::LinkFault::kRefused ? 3 : 1;
    }
    for (runner::TestPlan& plan : options.tests) {
      plan.server = link.server();
      plan.servers = {link.server(), link.server()};
    }
    fprintf(screen, "emulated link %s, server %s:%d\n", options.link.c_str(),
            link.server().host.c_str(), link.server().port);
    fflush(screen);  // whoever reads a pipe of ours sees that the link is up
  }
  runner::InterruptWatch interrupts;
  runner::ProgressLine progress(screen, !options.quiet);
  std::vector<runner::TestResult> results;
  bool failed = false;
  for (const runner::TestPlan& plan : options.tests) {
    runner::TestResult r = runner::RunTest(plan, options.libDir, &progress);
    if (runner::Interrupted() && !r.hasFinal) {
      r.error = "interrupted" + (r.error.empty() ? "" : " (" + r.error + ")");
    } else if (runner::Interrupted()) {
      r.notes.push_back("interrupted");
    }
    if (runner::Failed(r)) {
      fprintf(stderr, "varno-runner: %s: %s\n", r.name.c_str(), runner::TableNote(r).c_str());
      failed = true;
    }
    results.push_back(std::move(r));
    if (runner::Interrupted()) break;
  }
  fprintf(screen, "\n%s", runner::SummaryTable(results).c_str());
  if (!options.link.empty()) {
    fprintf(screen, "link %s:\n%s", options.link.c_str(), link.Stop().c_str());
    if (link.failed()) {
      fprintf(stderr, "varno-runner: the emulated link failed (see its lines above)\n");
      failed = true;
    }
  }
  fflush(screen);
  const bool interrupted = runner::Interrupted();
  if (!options.jsonPath.empty()) {
    const std::string text = options.format == "ndjson" ? runner::ToNdjson(results, interrupted)
                             : options.format == "csv"  ? runner::ToCsv(results)
                                                        : runner::ToJson(results, interrupted);
    if (!WriteOut(options.jsonPath, text)) {
      fprintf(stderr, "varno-runner: cannot write %s: %s\n", options.jsonPath.c_str(),
              strerror(errno));
      failed = true;
    }
  }
  if (!options.chartPath.empty() && !WriteOut(options.chartPath, runner::ToSvgChart(results))) {
    fprintf(stderr, "varno-runner: cannot write %s: %s\n", options.chartPath.c_str(),
            strerror(errno));
    failed = true;
  }
  if (interrupted) return 130;
  return failed ? 1 : 0;
}
