// Rate caps held every second, and time-based tests that end on time:
// downloads and uploads against pyftpdlib on loopback, serving as fast as it
// can, the library's periodic reports against the cap it was given.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>

#include "testing/rate_check.h"
#include "testing/time_bounds.h"
#include "transfer/ftp/testing/ftp_fixture.h"

namespace varno_testing {
namespace {

// The library's cap per transfer in bytes per second (whole KiB).
int64_t PerTransfer(int32_t bandwidth, int32_t threads) {
  return static_cast<int64_t>(static_cast<float>(bandwidth * 0.125 / threads)) * 1024;
}

struct PaceCase {
  int32_t bandwidth;
  int32_t threads;
  bool upload;
};

void PrintTo(const PaceCase& c, std::ostream* os) {
  *os << (c.upload ? "up_" : "down_") << c.bandwidth << "kbps_x" << c.threads;
}

class FtpPacingTest : public FtpLibraryTest, public ::testing::WithParamInterface<PaceCase> {};

// Every periodic report after the first moves, over its own interval, the
// whole test's cap within 5 %, less only what the kernel held this process
// or the FTP server beyond the pacer's savings.
TEST_P(FtpPacingTest, EveryPeriodicReportAfterTheFirstHoldsTheCap) {
  const PaceCase& c = GetParam();
  StartServer();
  rec_.WatchRunQueue(server_.pid());
  constexpr int32_t kDuration = 4;
  FtpTestContext* context = nullptr;
  if (c.upload) {
    ASSERT_TRUE(server_.MakeDir("up"));
    FtpUploadParams p = UploadParams(server_, "/up/", "x", 1, c.threads);
    p.duration = kDuration;
    p.bandwidth = c.bandwidth;
    context = lib_.B01(&rec_, &Recorder::OnEvent, &Recorder::OnReport);
    lib_.B02(context, p);
  } else {
    // Larger than all transfers together move in the test.
    ASSERT_TRUE(server_.WriteFile("big.bin", std::string(48 << 20, 'd')));
    FtpDownloadParams p = DownloadParams(server_, "/big.bin", c.threads);
    p.mode = 1;
    p.duration = kDuration;
    p.bandwidth = c.bandwidth;
    context = lib_.A01(&rec_, &Recorder::OnEvent, &Recorder::OnReport);
    lib_.A02(context, p);
  }
  const RunOutcome run = RunC01(context);
  const int64_t returned = SteadyMs();
  lib_.C03(context);
  ASSERT_FALSE(run.watchdog_fired);
  EXPECT_EQ(run.result, CURLE_ABORTED_BY_CALLBACK);

  const double cap = static_cast<double>(PerTransfer(c.bandwidth, c.threads)) * c.threads;
  // The monitor's reports (the final one comes on C01's thread).
  std::vector<Report> periodic;
  for (const Report& r : rec_.reports()) {
    if (r.thread != std::this_thread::get_id()) periodic.push_back(r);
  }
  // The report of the last second may be the final one, made at the end.
  ASSERT_GE(periodic.size(), static_cast<size_t>(kDuration - 1)) << periodic.size() << " reports";
  std::vector<varno_testing::CapReport> caps;
  caps.reserve(periodic.size());
  for (const Report& r : periodic) caps.push_back({r.bytes, r.interval_ms, r.run_queue});
  varno_testing::ExpectReportsHoldCap(caps, cap);
  Event first;
  ASSERT_TRUE(rec_.Find(FTP_EVENT_FIRST_DATA, &first));
  EXPECT_EQ(rec_.OwnCodes(), (std::vector<int32_t>{FTP_EVENT_FIRST_DATA, FTP_EVENT_COMPLETE}));
  const int64_t late = returned - first.at_ms - kDuration * 1000;
  std::printf("C01 returned %lld ms after the duration\n", static_cast<long long>(late));
  EXPECT_LE(late, varno_testing::Scaled(150));
}

INSTANTIATE_TEST_SUITE_P(Caps, FtpPacingTest,
                         ::testing::Values(PaceCase{800, 1, false}, PaceCase{800, 4, false},
                                           PaceCase{8000, 1, false}, PaceCase{8000, 4, false},
                                           PaceCase{80000, 1, false}, PaceCase{80000, 4, false},
                                           PaceCase{800, 1, true}, PaceCase{800, 4, true},
                                           PaceCase{8000, 1, true}, PaceCase{8000, 4, true},
                                           PaceCase{80000, 1, true}, PaceCase{80000, 4, true}));

}  // namespace
}  // namespace varno_testing
