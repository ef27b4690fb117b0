#include "tools/runner/backends.h"

#include <unistd.h>

#include <climits>

#include "tools/runner/assess.h"
#include "tools/runner/engine_backend.h"
#include "tools/runner/ftp_backend.h"
#include "tools/runner/http_backend.h"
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
  TestResult unknown;
  unknown.plan = plan;
  unknown.name = TestName(plan);
  unknown.error = "unknown test kind";
  return unknown;
}

}  // namespace

std::string DefaultLibDir(const char* argv0) {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  std::string self = n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string(argv0);
  size_t slash = self.rfind('/');
  return slash == std::string::npos ? "." : self.substr(0, slash);
}

TestResult RunTest(const TestPlan& plan, const std::string& lib_dir, ProgressLine* progress) {
  TestResult r = RunBackend(plan, lib_dir, progress);
  Assess(&r);
  return r;
}

}  // namespace runner
