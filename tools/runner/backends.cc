#include "tools/runner/backends.h"

#include <unistd.h>

#include <climits>

#include "tools/runner/engine_backend.h"
#include "tools/runner/ftp_backend.h"
#include "tools/runner/http_backend.h"
#include "tools/runner/launcher_backend.h"

namespace runner {

std::string DefaultLibDir(const char* argv0) {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  std::string self = n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string(argv0);
  size_t slash = self.rfind('/');
  return slash == std::string::npos ? "." : self.substr(0, slash);
}

TestResult RunTest(const TestSpec& spec, const std::string& lib_dir, ProgressLine* progress) {
  switch (spec.kind) {
    case Kind::kTcp:
    case Kind::kUdp:
    case Kind::kPulse:
    case Kind::kMulti:
      return spec.viaLauncher ? RunThroughLauncher(spec, lib_dir, progress)
                              : RunEngineTest(spec, progress);
    case Kind::kFtp: return RunFtpTest(spec, lib_dir, progress);
    case Kind::kHttp: return RunHttpTest(spec, lib_dir, progress);
  }
  TestResult unknown;
  unknown.spec = spec;
  unknown.name = TestName(spec);
  unknown.error = "unknown test kind";
  return unknown;
}

}  // namespace runner
