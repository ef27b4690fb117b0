// Against servers that never deliver a body (endless headers, garbage chunk
// sizes, a reset at accept, a redirect to itself), a test ends when its
// connect time-out gives up, and each slot asks again no more than ten
// times a second, so the run does not keep a core busy restarting.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <string>

#include "testing/scripted_peer.h"
#include "testing/time_bounds.h"
#include "transfer/http/http_context.h"
#include "transfer/http/testing/hd_recorder.h"

namespace {

using varno_testing::HdParams;
using varno_testing::HdRun;
using varno_testing::Scaled;

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

class HttpHostileTest : public ::testing::TestWithParam<const char*> {};

TEST_P(HttpHostileTest, EndsAtTheConnectTimeoutWithoutARestartStorm) {
  varno_testing::ScriptedPeer peer;
  ASSERT_TRUE(peer.Start(GetParam())) << peer.log();
  constexpr int kConnectTimeoutS = 2;
  HdRun run;
  run.Configure(HdParams("http://127.0.0.1:" + std::to_string(peer.port()) + "/loop")
                    .Threads(2)
                    .Duration(3)
                    .ConnectTimeout(kConnectTimeoutS));
  const double cpu_before = CpuSeconds();
  run.Start();
  ASSERT_TRUE(run.WaitDone(30000));
  const double cpu = CpuSeconds() - cpu_before;
  const int64_t took = run.done_ms() - run.started_ms();
  auto* context = static_cast<http::TestContext*>(run.context());
  std::printf("%s: %zu transfers in %lld ms, %.2f s of CPU, result %d\n", GetParam(),
              context->TransferCount(), static_cast<long long>(took), cpu, run.result());
  EXPECT_LE(took, Scaled(kConnectTimeoutS * 1000 + 1000));
  EXPECT_LE(context->TransferCount(), 2u * static_cast<size_t>(took / 100 + 1));
  EXPECT_TRUE(run.recorder().EventsOf(HTTP_EVENT_FIRST_DATA).empty());
  EXPECT_TRUE(run.recorder().EventsOf(HTTP_EVENT_END).empty());
  EXPECT_TRUE(run.recorder().Reports().empty());
  // A restart storm kept a core busy (0.7 to 1 s of CPU per second). Under
  // an emulator every instruction costs several host ones, so the figure
  // says nothing about the program there; the transfer count above still
  // catches a storm. Endless headers are data: their CPU goes to parsing
  // what the peer streams (0.15 s a second natively), which a sanitizer
  // build multiplies past any fixed budget, so only the count judges them.
#if !defined(VARNO_EMULATED)
  if (std::string(GetParam()) != "endless-headers") {
    EXPECT_LE(cpu, 0.3 * Scaled(took) / 1000.0);
  }
#endif
}

INSTANTIATE_TEST_SUITE_P(Peers, HttpHostileTest,
                         ::testing::Values("endless-headers", "bad-chunks", "reset",
                                           "redirect-loop"));

}  // namespace
