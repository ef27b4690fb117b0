// Time-based tests through HD01..HD06 against nginx on loopback.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "testing/nginx_server.h"
#include "testing/time_bounds.h"
#include "transfer/http/testing/hd_recorder.h"

namespace {

using varno_testing::HdParams;
using varno_testing::HdRecorder;
using varno_testing::HdRun;
using varno_testing::NginxServer;

// Per-connection rate of nginx's limit_rate, bytes/s. High enough that the
// few dozen kB nginx sends ahead at the start stay well under 1 % of a
// 3-second test.
constexpr int64_t kRateBytes = 4000000;

TEST(HttpTimeTest, FourTransfersAtAKnownRateReportEverySecondThenEnd) {
  NginxServer nginx;
  ASSERT_TRUE(
      nginx.Start({"location /slow { limit_rate " + std::to_string(kRateBytes) + "; }", false}))
      << nginx.error_log();
  constexpr int64_t kFileSize = 32 << 20;
  ASSERT_TRUE(nginx.WriteDoc("slow.bin", std::string(kFileSize, 'x')));
  HdRun run;
  run.Configure(HdParams(nginx.Url("/slow.bin")).Threads(4).Duration(3));
  run.Start();
  ASSERT_TRUE(run.WaitDone(20000));
  EXPECT_EQ(run.result(), 42);  // aborted through the status word
  EXPECT_STREQ(HD06(run.context()), "127.0.0.1");

  const HdRecorder& rec = run.recorder();
  ASSERT_EQ(rec.EventsOf(HTTP_EVENT_FIRST_DATA).size(), 1u);
  ASSERT_EQ(rec.EventsOf(HTTP_EVENT_END).size(), 1u);
  EXPECT_TRUE(rec.EventsOf(HTTP_EVENT_STOPPED).empty());
  const int64_t first = rec.EventsOf(HTTP_EVENT_FIRST_DATA)[0].at_ms;
  const int64_t end = rec.EventsOf(HTTP_EVENT_END)[0].at_ms;
  EXPECT_GE(end - first, 3000 - varno_testing::kStampSlackMs);
  EXPECT_LT(end - first, 4000);
  // Announced sizes pass, the -1 of each start and the remote address do not.
  for (const HdRecorder::Event& e : rec.EventsOf(21)) EXPECT_EQ(e.size, kFileSize);
  EXPECT_EQ(rec.EventsOf(21).size(), 4u);
  EXPECT_TRUE(rec.EventsOf(1000).empty());

  const std::vector<HdRecorder::Report> reports = rec.Reports();
  ASSERT_EQ(reports.size(), 3u);  // at 1, 2 and 3 s; the last just before event 24
  int64_t previous_total = 0;
  for (size_t i = 0; i < reports.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(static_cast<double>(reports[i].at_ms - first), 1000.0 * (i + 1), 300);
    EXPECT_NEAR(reports[i].interval_ms, 1000, 300);
    EXPECT_EQ(reports[i].size, kFileSize);
    EXPECT_GT(reports[i].total, previous_total);
    previous_total = reports[i].total;
  }
  EXPECT_LE(reports.back().at_ms, end);
  // The trimmed mean of the per-second samples agrees with what arrived over
  // the whole measurement, within 3 %. Against the configured rate it is
  // within 1 % on a quiet machine; a loaded one delays nginx and the reads,
  // so that bound is wider here.
  const double delivered_mbps =
      reports.back().total * 8 / 1e3 / static_cast<double>(reports.back().at_ms - first);
  const double configured_mbps = 4 * kRateBytes * 8 / 1e6;
  std::printf("average %.2f Mbit/s, delivered %.2f, configured %.2f\n", reports.back().average_mbps,
              delivered_mbps, configured_mbps);
  EXPECT_NEAR(reports.back().average_mbps, delivered_mbps, delivered_mbps * 0.03);
  EXPECT_NEAR(reports.back().average_mbps, configured_mbps, configured_mbps * 0.10);
}

TEST(HttpTimeTest, DurationZeroEndsAtTheFirstPassWithoutAReport) {
  NginxServer nginx;
  ASSERT_TRUE(nginx.Start({"location /slow { limit_rate 100000; }", false})) << nginx.error_log();
  ASSERT_TRUE(nginx.WriteDoc("slow.bin", std::string(1 << 20, 'x')));
  HdRun run;
  run.Configure(HdParams(nginx.Url("/slow.bin")).Threads(2).Duration(0));
  run.Start();
  ASSERT_TRUE(run.WaitDone(20000));
  const HdRecorder& rec = run.recorder();
  ASSERT_EQ(rec.EventsOf(HTTP_EVENT_END).size(), 1u);
  EXPECT_LT(rec.EventsOf(HTTP_EVENT_END)[0].at_ms - rec.EventsOf(HTTP_EVENT_FIRST_DATA)[0].at_ms,
            500);
  EXPECT_TRUE(rec.Reports().empty());
  EXPECT_EQ(run.result(), 42);
}

}  // namespace
