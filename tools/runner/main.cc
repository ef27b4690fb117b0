// varno-runner: runs measurements with the project's libraries and shows
// live progress, a summary table, and optionally JSON and an SVG chart.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tools/runner/args.h"
#include "tools/runner/backends.h"
#include "tools/runner/engine_backend.h"
#include "tools/runner/link_session.h"
#include "tools/runner/report.h"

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
  if (options.libDir.empty()) options.libDir = runner::DefaultLibDir(argv[0]);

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
    printf("emulated link %s, server %s:%d\n", options.link.c_str(), link.server().host.c_str(),
           link.server().port);
    fflush(stdout);  // whoever reads a pipe of ours sees that the link is up
  }
  runner::ProgressLine progress(stdout, !options.quiet);
  std::vector<runner::TestResult> results;
  bool failed = false;
  for (const runner::TestPlan& plan : options.tests) {
    runner::TestResult r = runner::RunTest(plan, options.libDir, &progress);
    if (!r.error.empty()) {
      fprintf(stderr, "varno-runner: %s: %s\n", r.name.c_str(), r.error.c_str());
      failed = true;
    }
    results.push_back(std::move(r));
  }
  printf("\n%s", runner::SummaryTable(results).c_str());
  if (!options.link.empty()) {
    printf("link %s:\n%s", options.link.c_str(), link.Stop().c_str());
    if (link.failed()) {
      fprintf(stderr, "varno-runner: the emulated link failed (see its lines above)\n");
      failed = true;
    }
  }
  if (!options.jsonPath.empty() && !runner::WriteFile(options.jsonPath, runner::ToJson(results))) {
    fprintf(stderr, "varno-runner: cannot write %s: %s\n", options.jsonPath.c_str(),
            strerror(errno));
    failed = true;
  }
  if (!options.chartPath.empty() &&
      !runner::WriteFile(options.chartPath, runner::ToSvgChart(results))) {
    fprintf(stderr, "varno-runner: cannot write %s: %s\n", options.chartPath.c_str(),
            strerror(errno));
    failed = true;
  }
  return failed ? 1 : 0;
}
