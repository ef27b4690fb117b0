#include "transfer/http/testing/shared_test_ca.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "testing/temp_dir.h"

namespace varno_testing {
namespace {

// Long enough that a build tree never sees it expire.
constexpr int kValidDays = 3650;

TestCertificates FilesIn(const std::string& dir) {
  return {dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
}

bool Complete(const TestCertificates& c) {
  return !ReadFile(c.ca_cert).empty() && !ReadFile(c.server_cert).empty() &&
         !ReadFile(c.server_key).empty();
}

}  // namespace

bool EnsureSharedTestCa(TestCertificates* out) {
  const std::string bundle = VARNO_HTTP_EXTRA_CA_BUNDLE;
  const size_t slash = bundle.rfind('/');
  if (bundle.empty() || slash == std::string::npos || bundle.substr(slash + 1) != "ca.pem") {
    std::fprintf(stderr, "the build names no extra CA bundle ending in /ca.pem: '%s'\n",
                 bundle.c_str());
    return false;
  }
  const std::string dir = bundle.substr(0, slash);
  *out = FilesIn(dir);
  if (Complete(*out)) return true;
  // Made aside and renamed into place in one step.
  const std::string aside = dir + ".tmp-" + std::to_string(getpid());
  std::error_code ignored;
  std::filesystem::remove_all(aside, ignored);
  if (mkdir(aside.c_str(), 0700) != 0) return false;
  TestCertificates made;
  const bool ok = MakeTestCertificates(aside, &made, kValidDays);
  if (ok && rename(aside.c_str(), dir.c_str()) == 0) return Complete(*out);
  // Another test was quicker (the directory exists now) or openssl failed.
  std::filesystem::remove_all(aside, ignored);
  return Complete(*out);
}

}  // namespace varno_testing
