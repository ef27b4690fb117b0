// Fifty FTP tests back to back in one process, as an outside caller runs
// them: after the first few, the process holds no more memory (less than
// 1 MB of growth), descriptors or threads after a test than before it.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include "testing/process_counts.h"
#include "transfer/ftp/testing/ftp_fixture.h"

namespace varno_testing {
namespace {

class FtpCycleTest : public FtpLibraryTest {
 protected:
  void OneTest() {
    Recorder rec;
    FtpTestContext* context = lib_.A01(&rec, &Recorder::OnEvent, &Recorder::OnReport);
    lib_.A02(context, DownloadParams(server_, "/a.bin", 1));
    const RunOutcome run = RunC01(context);
    lib_.C03(context);
    EXPECT_FALSE(run.watchdog_fired);
    EXPECT_EQ(run.result, CURLE_OK);
  }
};

TEST_F(FtpCycleTest, FiftyTestsBackToBackKeepNothing) {
  StartServer();
  ASSERT_TRUE(server_.WriteFile("a.bin", std::string(100000, 'a')));
  for (int i = 0; i < 5; ++i) OneTest();
  const long rss = varno_testing::StatusKb("VmRSS");
  const int fds = varno_testing::OpenFds();
  const int threads = varno_testing::Threads();
  for (int i = 0; i < 50; ++i) OneTest();
  EXPECT_TRUE(varno_testing::Settles([&] { return varno_testing::Threads() <= threads; }));
  EXPECT_TRUE(varno_testing::Settles([&] { return varno_testing::OpenFds() <= fds; }));
  const long growth = varno_testing::StatusKb("VmRSS") - rss;
  printf("[ figure   ] 50 FTP tests: resident size %+ld KiB\n", growth);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) && !defined(VARNO_EMULATED)
  EXPECT_LT(growth, 1024);
#endif
}

}  // namespace
}  // namespace varno_testing
