// The context's life through the exports: stopping with C02, destroying
// with C03, runs that start no transfer, null contexts, and a stop while the
// transfers are still waiting for the server.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "transfer/ftp/testing/ftp_fixture.h"

namespace varno_testing {
namespace {

// Waits up to `limit_ms` for the recorder to see `code`.
bool WaitForEvent(const Recorder& rec, int32_t code, int64_t limit_ms = 20000) {
  const int64_t deadline = SteadyMs() + limit_ms;
  Event e;
  while (!rec.Find(code, &e)) {
    if (SteadyMs() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

struct StopCase {
  const char* name;
  bool upload;
  int32_t reason;
  int32_t event;  // 0: none
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class FtpStopTest : public FtpLibraryTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(FtpStopTest, StopsARunningTestPromptly) {
  const StopCase& c = GetParam();
  StartServer(200000);
  ASSERT_TRUE(server_.WriteFile("big.bin", std::string(8000000, 'd')));
  FtpTestContext* context;
  if (c.upload) {
    context = lib_.B01(&rec_, &Recorder::OnEvent, &Recorder::OnReport);
    lib_.B02(context, UploadParams(server_, "/", "x", 1, 2));
  } else {
    context = lib_.A01(&rec_, &Recorder::OnEvent, &Recorder::OnReport);
    lib_.A02(context, DownloadParams(server_, "/big.bin", 2));
  }
  int64_t stop_at = 0;
  std::thread::id stopper;
  std::thread stop([&] {
    if (WaitForEvent(rec_, FTP_EVENT_FIRST_DATA)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      stop_at = SteadyMs();
      lib_.C02(context, c.reason);
    }
    stopper = std::this_thread::get_id();
  });
  const RunOutcome run = RunC01(context);
  stop.join();
  lib_.C03(context);

  ASSERT_GT(stop_at, 0) << "no first data";
  EXPECT_FALSE(run.watchdog_fired);
  EXPECT_EQ(run.result, CURLE_ABORTED_BY_CALLBACK);
  EXPECT_LT(SteadyMs() - stop_at, 3000);
  std::vector<int32_t> expected = {FTP_EVENT_FIRST_DATA};
  if (c.event != 0) expected.push_back(c.event);
  EXPECT_EQ(rec_.OwnCodes(), expected);
  Event e;
  if (c.event != 0 && rec_.Find(c.event, &e)) {
    EXPECT_EQ(e.reason, c.reason);
    EXPECT_EQ(e.thread, stopper);  // raised on C02's thread
  }
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, FtpStopTest,
    ::testing::Values(StopCase{"DownloadReason3", false, 3, FTP_EVENT_DOWNLOAD_STOPPED},
                      StopCase{"DownloadReason6", false, 6, 0},
                      StopCase{"UploadReason3", true, 3, FTP_EVENT_UPLOAD_STOPPED}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return info.param.name; });

TEST_F(FtpLibraryTest, ZeroTransfersReturnTwoWithoutEvents) {
  StartServer();
  FtpTestContext* context = lib_.A01(&rec_, &Recorder::OnEvent, &Recorder::OnReport);
  lib_.A02(context, DownloadParams(server_, "/a.bin", 0));
  const RunOutcome run = RunC01(context);
  lib_.C03(context);
  EXPECT_EQ(run.result, 2);
  EXPECT_LT(run.elapsed_ms, 2000);
  EXPECT_TRUE(rec_.events().empty());
  EXPECT_TRUE(rec_.reports().empty());
  EXPECT_EQ(EndCapture().find("down url"), std::string::npos);
}

TEST_F(FtpLibraryTest, DestroyRightAfterCreateEndsTheMonitorPromptly) {
  for (auto create : {lib_.A01, lib_.B01}) {
    const int64_t start = SteadyMs();
    lib_.C03(create(&rec_, &Recorder::OnEvent, &Recorder::OnReport));
    EXPECT_LT(SteadyMs() - start, 1000);
  }
  // Without callbacks, too.
  lib_.C03(lib_.A01(nullptr, nullptr, nullptr));
  EXPECT_TRUE(rec_.events().empty());
}

TEST_F(FtpLibraryTest, NullContextIsRefusedOrIgnored) {
  EXPECT_EQ(lib_.C01(nullptr), -1);
  lib_.A02(nullptr, FtpDownloadParams{});
  lib_.B02(nullptr, FtpUploadParams{});
  lib_.C02(nullptr, 3);
  lib_.C03(nullptr);
}

// A server that accepts the connection and never greets: the transfers
// have no size yet, so only the stop request ends the run; the transfers
// still in the group are released with it.
TEST_F(FtpLibraryTest, StopBeforeFirstDataEndsTheRun) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  FtpTestContext* context = lib_.A01(&rec_, &Recorder::OnEvent, &Recorder::OnReport);
  FtpDownloadParams p = DownloadParams(server_, "/a.bin", 2);
  p.target.port = ntohs(addr.sin_port);
  lib_.A02(context, p);
  int64_t stop_at = 0;
  std::thread stop([&] {
    WaitForEvent(rec_, 0);  // connecting
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop_at = SteadyMs();
    lib_.C02(context, 6);
  });
  const RunOutcome run = RunC01(context);
  stop.join();
  lib_.C03(context);
  close(listener);
  EXPECT_FALSE(run.watchdog_fired);
  // The stopped transfers end aborted at their next progress notice, or
  // are released with the group (none completed: 2).
  EXPECT_TRUE(run.result == CURLE_ABORTED_BY_CALLBACK || run.result == 2) << run.result;
  EXPECT_LT(SteadyMs() - stop_at, 2000);
  EXPECT_TRUE(rec_.OwnCodes().empty());
}

}  // namespace
}  // namespace varno_testing
