// Fifty HTTP tests back to back in one process, as an application runs
// them: after the first few (which set up what lasts for the process: the
// transfer engine's global state, the trust store), the process holds no
// more memory (less than 1 MB of growth), descriptors or threads after a
// test than before it.
#include <gtest/gtest.h>

#include "platform/testing/process_counts.h"
#include "transfer/common/testing/nginx_server.h"
#include "transfer/http/testing/hd_recorder.h"

namespace {

using testing_support::HdParams;
using testing_support::HdRun;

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
  testing_support::NginxServer nginx;
  ASSERT_TRUE(nginx.Start({"", false})) << nginx.error_log();
  ASSERT_TRUE(nginx.WriteDoc("file.bin", std::string(200000, 'x')));
  const std::string url = nginx.Url("/file.bin");
  for (int i = 0; i < 5; ++i) OneTest(url);
  const long rss = process_counts::StatusKb("VmRSS");
  const int fds = process_counts::OpenFds();
  const int threads = process_counts::Threads();
  for (int i = 0; i < 50; ++i) OneTest(url);
  EXPECT_TRUE(process_counts::Settles([&] { return process_counts::Threads() <= threads; }));
  EXPECT_TRUE(process_counts::Settles([&] { return process_counts::OpenFds() <= fds; }));
  const long growth = process_counts::StatusKb("VmRSS") - rss;
  printf("[ figure   ] 50 HTTP tests: resident size %+ld KiB\n", growth);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) && !defined(VARNO_EMULATED)
  EXPECT_LT(growth, 1024);
#endif
}

}  // namespace
