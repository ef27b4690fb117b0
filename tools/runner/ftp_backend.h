// Runs FTP tests through the FTP test library (libtorsavel.so), loaded by
// path as an outside caller loads it. Main thread only.
#ifndef VARNO_TOOLS_RUNNER_FTP_BACKEND_H_
#define VARNO_TOOLS_RUNNER_FTP_BACKEND_H_

#include <string>

#include "tools/runner/report.h"
#include "tools/runner/run_types.h"

namespace runner {

// The parts of "ftp://user:password@host:port/path" (user info and port
// optional; user and password percent-decoded).
struct FtpUrl {
  std::string user = "anonymous";
  std::string password;
  std::string host;
  int port = 21;
  std::string path = "/";
};
// False with `error` set when the text is no usable FTP address.
bool ParseFtpUrl(const std::string& url, FtpUrl* out, std::string* error);

TestResult RunFtpTest(const TestPlan& plan, const std::string& lib_dir, ProgressLine* progress);

}  // namespace runner

#endif  // VARNO_TOOLS_RUNNER_FTP_BACKEND_H_
