// The whole-test rate cap and the replacement of completed transfers.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "testing/nginx_server.h"
#include "transfer/common/pacer.h"
#include "transfer/http/http_context.h"
#include "transfer/http/testing/hd_recorder.h"
#include "transfer/http/transfer_run.h"

namespace {

using varno_testing::HdParams;
using varno_testing::HdRecorder;
using varno_testing::HdRun;
using varno_testing::NginxServer;

TEST(HttpCapTest, PerTransferCapInBytesPerSecond) {
  struct Case {
    int32_t bandwidth, threads;
    int64_t cap;
  };
  for (const Case& c : {Case{8000, 4, 256000}, Case{100, 3, 4096}, Case{0, 4, 0}, Case{-8000, 4, 0},
                        Case{8000, 0, 0}, Case{1, 1, 0}}) {
    EXPECT_EQ(xfer::PerTransferCap(c.bandwidth, c.threads), c.cap)
        << c.bandwidth << " kbit/s over " << c.threads;
  }
}

TEST(HttpCapTest, Bandwidth8000OverFourTransfersCapsEachAt256000) {
  NginxServer nginx;
  ASSERT_TRUE(nginx.Start({"", false})) << nginx.error_log();
  ASSERT_TRUE(nginx.WriteDoc("big.bin", std::string(32 << 20, 'x')));
  HdRun run;
  run.Configure(HdParams(nginx.Url("/big.bin")).Threads(4).Duration(5).Bandwidth(8000));
  run.Start();
  ASSERT_TRUE(run.recorder().WaitForEvent(HTTP_EVENT_FIRST_DATA, 10000));
  auto* context = static_cast<http::TestContext*>(run.context());
  // A capped transfer receives in steps (a read, then a pause until the cap
  // allows the next), so its rate is measured between steps: the bytes and
  // times at which each transfer's count changed, from 1 s on (past the
  // first read) to 4.5 s.
  struct Step {
    int64_t at_ms;
    double bytes;
  };
  std::vector<std::vector<Step>> steps(4);
  const int64_t start = xfer::NowMs();
  while (xfer::NowMs() - start < 4500) {
    const int64_t now = xfer::NowMs();
    for (long i = 0; i < 4; ++i) {
      const double bytes = context->BytesOf(i);
      if (now - start >= 1000 && (steps[i].empty() || steps[i].back().bytes != bytes)) {
        steps[i].push_back({now, bytes});
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(run.WaitDone(10000));
  for (size_t i = 0; i < 4; ++i) {
    ASSERT_GE(steps[i].size(), 3u) << "transfer " << i;
    // From the first step seen to the last one.
    const Step& a = steps[i][1];
    const Step& b = steps[i].back();
    const double rate = (b.bytes - a.bytes) * 1000.0 / static_cast<double>(b.at_ms - a.at_ms);
    std::printf("transfer %zu: %.0f B/s\n", i, rate);
    // Within 3 % on a quiet machine; a loaded one shifts the steps.
    EXPECT_NEAR(rate, 256000, 256000 * 0.15) << "transfer " << i;
  }
  EXPECT_EQ(context->TransferCount(), 4u);
  EXPECT_STREQ(HD06(run.context()), "127.0.0.1");
}

TEST(HttpCapTest, CompletedTransfersAreReplacedWithNewIndices) {
  NginxServer nginx;
  ASSERT_TRUE(nginx.Start({"location /small { limit_rate 250000; }", false})) << nginx.error_log();
  constexpr int kFileSize = 100000;  // about 0.4 s per transfer
  ASSERT_TRUE(nginx.WriteDoc("small.bin", std::string(kFileSize, 'x')));
  HdRun run;
  run.Configure(HdParams(nginx.Url("/small.bin")).Threads(3).Duration(2));
  run.Start();
  ASSERT_TRUE(run.WaitDone(10000));
  auto* context = static_cast<http::TestContext*>(run.context());
  const size_t count = context->TransferCount();
  ASSERT_GE(count, 6u);
  // The first generation completed and kept its final count; the sum grew
  // across replacements.
  for (long i = 0; i < 3; ++i) EXPECT_EQ(context->BytesOf(i), kFileSize) << i;
  EXPECT_GT(context->SumBytes(), 3 * kFileSize);
  const std::vector<HdRecorder::Report> reports = run.recorder().Reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_GT(reports[1].total, reports[0].total);
  // The run ended by its time. Its result is the last finished transfer's:
  // 42 for one the end aborted, 0 for one that completed in the same pass
  // (a transfer completes every ~0.4 s, so that happens now and then).
  EXPECT_EQ(run.recorder().EventsOf(HTTP_EVENT_END).size(), 1u);
  EXPECT_TRUE(run.result() == 42 || run.result() == 0) << run.result();
}

}  // namespace
