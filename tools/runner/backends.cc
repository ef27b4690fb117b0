/*
 * Takes one test from its plan to a judged result. RunTest sets up a latency watch for the
 * engine's kinds, has RunBackend run the test by the way its kind calls for, lets the watch finish
 * on the result, and passes it to Assess last.
 */
#include "tools/runner/backends.h"

#include <unistd.h>

#include <climits>
#include <memory>

#include "tools/runner/assess.h"
#include "tools/runner/engine_backend.h"
#include "tools/runner/ftp_backend.h"
#include "tools/runner/http_backend.h"
#include "tools/runner/latency_watch.h"
#include "tools/runner/launcher_backend.h"

namespace runner {
namespace {

TestResult RunBackend(const TestPlan& plan, const std::string& lib_dir, ProgressLine* progress) {
  switch (plan.kind) {
    case Kind::kTcp:
    case Kind::kUdp:
    case Kind::kPulse:
    case Kind::kMulti:
      return plan.viaLauncher ? RunThroughLauncher(plan, lib_dir, progress)
                              : RunEngineTest(plan, progress);
    case Kind::kFtp: return RunFtpTest(plan, lib_dir, progress);
    case Kind::kHttp: return RunHttpTest(plan, lib_dir, progress);
  }
  // Without a default label the compiler can warn of a Kind that has no case; a value outside the
  // list still returns a named result with an error.
  TestResult unknown;
  unknown.plan = plan;
  unknown.name = TestName(plan);
  unknown.error = "unknown test kind";
  return unknown;
}

}  // namespace

std::string DefaultLibDir(const char* argv0) {
  char path[PATH_MAX];
  // readlink adds no terminating zero, so the string is built from the returned length; on failure
  // argv0 serves instead, and a bare program name without a slash gives ".".
  ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  std::string self = n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string(argv0);
  size_t slash = self.rfind('/');
  return slash == std::string::npos ? "." : self.substr(0, slash);
}

TestResult RunTest(const TestPlan& plan, const std::string& lib_dir, ProgressLine* progress) {
  // The engine's tests: their server's round trips, idle and under the
  // test's load (the first server of a multi-server test).
  std::unique_ptr<LatencyWatch> latency;
  if (plan.kind != Kind::kHttp && plan.kind != Kind::kFtp) {
    // The emptiness check matters because front() on an empty vector is undefined.
    const Endpoint& server =
        plan.kind == Kind::kMulti && !plan.servers.empty() ? plan.servers.front() : plan.server;
    latency = std::make_unique<LatencyWatch>(server, plan.direction);
  }
  TestResult r = RunBackend(plan, lib_dir, progress);
  if (latency) latency->Finish(&r);
  Assess(&r);
  return r;
}

}  // namespace runner
