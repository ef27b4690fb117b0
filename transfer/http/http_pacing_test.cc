// Rate caps held every second, and time-based tests that end on time: the
// library's per-second reports against the cap it was given, nginx serving
// as fast as it can on loopback.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "testing/nginx_server.h"
#include "testing/rate_check.h"
#include "testing/time_bounds.h"
#include "transfer/common/pacer.h"
#include "transfer/http/testing/hd_recorder.h"
#include "transfer/http/transfer_run.h"

namespace {

using varno_testing::HdParams;
using varno_testing::HdRecorder;
using varno_testing::HdRun;
using varno_testing::NginxServer;

struct PaceCase {
  int32_t bandwidth_kbps;
  int32_t threads;
};

void PrintTo(const PaceCase& c, std::ostream* os) {
  *os << c.bandwidth_kbps << "kbps_x" << c.threads;
}

class HttpPacingTest : public ::testing::TestWithParam<PaceCase> {};

// Every report after the first adds, over its own interval, the whole
// test's cap (the per-transfer caps together) within 5 %, less only what
// the kernel held this process or nginx beyond the pacer's savings; the run
// ends within 150 ms of its duration after the first data.
TEST_P(HttpPacingTest, EveryReportAfterTheFirstHoldsTheCap) {
  const PaceCase& c = GetParam();
  NginxServer nginx;
  ASSERT_TRUE(nginx.Start({"", false})) << nginx.error_log();
  // Large enough that no transfer completes (and is replaced) in the test.
  ASSERT_TRUE(nginx.WriteDoc("big.bin", std::string(48 << 20, 'x')));
  constexpr int32_t kDuration = 4;
  HdRun run;
  run.recorder().WatchRunQueue(nginx.pid());
  run.Configure(HdParams(nginx.Url("/big.bin"))
                    .Threads(c.threads)
                    .Duration(kDuration)
                    .ConnectTimeout(10)
                    .Bandwidth(c.bandwidth_kbps));
  run.Start();
  ASSERT_TRUE(run.WaitDone(30000));
  const double cap = static_cast<double>(xfer::PerTransferCap(c.bandwidth_kbps, c.threads)) *
                     c.threads;  // bytes per second
  const std::vector<HdRecorder::Report> reports = run.recorder().Reports();
  ASSERT_EQ(reports.size(), static_cast<size_t>(kDuration));
  std::vector<varno_testing::CapReport> caps;
  caps.reserve(reports.size());
  for (const HdRecorder::Report& r : reports) caps.push_back({r.total, r.interval_ms, r.run_queue});
  varno_testing::ExpectReportsHoldCap(caps, cap);
  const std::vector<HdRecorder::Event> first = run.recorder().EventsOf(HTTP_EVENT_FIRST_DATA);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(run.recorder().EventsOf(HTTP_EVENT_END).size(), 1u);
  const int64_t late = run.done_ms() - first[0].at_ms - kDuration * 1000;
  std::printf("HD03 returned %lld ms after the duration\n", static_cast<long long>(late));
  EXPECT_LE(late, varno_testing::Scaled(150));
  EXPECT_EQ(run.result(), CURLE_ABORTED_BY_CALLBACK);
}

INSTANTIATE_TEST_SUITE_P(Caps, HttpPacingTest,
                         ::testing::Values(PaceCase{800, 1}, PaceCase{800, 4}, PaceCase{8000, 1},
                                           PaceCase{8000, 4}, PaceCase{80000, 1},
                                           PaceCase{80000, 4}));

TEST(HttpEndTest, UncappedTimeBasedTestEndsWithin150MsOfItsDuration) {
  NginxServer nginx;
  ASSERT_TRUE(nginx.Start({"", false})) << nginx.error_log();
  ASSERT_TRUE(nginx.WriteDoc("big.bin", std::string(16 << 20, 'x')));
  HdRun run;
  run.Configure(HdParams(nginx.Url("/big.bin")).Threads(2).Duration(2).ConnectTimeout(10));
  run.Start();
  ASSERT_TRUE(run.WaitDone(30000));
  const std::vector<HdRecorder::Event> first = run.recorder().EventsOf(HTTP_EVENT_FIRST_DATA);
  ASSERT_EQ(first.size(), 1u);
  const int64_t late = run.done_ms() - first[0].at_ms - 2000;
  EXPECT_GE(late, 0);
  EXPECT_LE(late, varno_testing::Scaled(150));
}

}  // namespace
