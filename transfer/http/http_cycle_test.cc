// Fifty HTTP tests back to back in one process, as an application runs
// them: after the first few (which set up what lasts for the process: the
// transfer engine's global state, the trust store), the process holds no
// more memory (less than 1 MB of growth), descriptors or threads after a
// test than before it.
#include <gtest/gtest.h>

#include "testing/nginx_server.h"
#include "testing/process_counts.h"
#include "transfer/http/testing/hd_recorder.h"

namespace {

using varno_testing::HdParams;
using varno_testing::HdRun;

void OneTest(const std::string& url) {
  HdRun run;
  run.Configure(HdParams(url).Mode(0).Threads(2).Timeout(10));
  run.Start();
  ASSERT_TRUE(run.WaitDone(20000));
  // Both transfers completed (0), or the size was reached and the other was
  // aborted (42).
  EXPECT_TRUE(run.result() == 0 || run.result() == 42) << run.result();
}

TEST(HttpCycleTest, FiftyTestsBackToBackKeepNothing) {
  varno_testing::NginxServer nginx;
  ASSERT_TRUE(nginx.Start({"", false})) << nginx.error_log();
  ASSERT_TRUE(nginx.WriteDoc("file.bin", std::string(200000, 'x')));
  const std::string url = nginx.Url("/file.bin");
  for (int i = 0; i < 5; ++i) OneTest(url);
  const long rss = varno_testing::StatusKb("VmRSS");
  const int fds = varno_testing::OpenFds();
  const int threads = varno_testing::Threads();
  for (int i = 0; i < 50; ++i) OneTest(url);
  EXPECT_TRUE(varno_testing::Settles([&] { return varno_testing::Threads() <= threads; }));
  EXPECT_TRUE(varno_testing::Settles([&] { return varno_testing::OpenFds() <= fds; }));
  const long growth = varno_testing::StatusKb("VmRSS") - rss;
  printf("[ figure   ] 50 HTTP tests: resident size %+ld KiB\n", growth);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) && !defined(VARNO_EMULATED)
  EXPECT_LT(growth, 1024);
#endif
}

}  // namespace
