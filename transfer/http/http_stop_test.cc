// Ends without data, stops by the caller, and the lifecycle edges of the C
// interface.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "testing/child_process.h"
#include "testing/free_port.h"
#include "testing/nginx_server.h"
#include "transfer/http/http_context.h"
#include "transfer/http/testing/hd_recorder.h"

namespace {

using varno_testing::HdParams;
using varno_testing::HdRecorder;
using varno_testing::HdRun;
using varno_testing::NginxServer;

bool HasLibraryEvent(const HdRecorder& rec) {
  for (int32_t code : {HTTP_EVENT_FIRST_DATA, HTTP_EVENT_END, HTTP_EVENT_STOPPED}) {
    if (!rec.EventsOf(code).empty()) return true;
  }
  return false;
}

TEST(HttpStopTest, ConnectTimeoutAgainstAClosedPortEndsWithoutEventOrReport) {
  const int closed_port = varno_testing::PickFreePort();
  HdRun run;
  run.Configure(HdParams("http://127.0.0.1:" + std::to_string(closed_port) + "/x")
                    .Threads(4)
                    .Duration(10)
                    .ConnectTimeout(2));
  run.Start();
  ASSERT_TRUE(run.WaitDone(15000));
  const int64_t took = run.done_ms() - run.started_ms();
  EXPECT_GE(took, 1900);
  EXPECT_LT(took, 6000);
  // The last transfer to complete was refused, or aborted by the time-out.
  EXPECT_TRUE(run.result() == CURLE_COULDNT_CONNECT || run.result() == CURLE_ABORTED_BY_CALLBACK)
      << run.result();
  EXPECT_FALSE(HasLibraryEvent(run.recorder()));
  EXPECT_TRUE(run.recorder().Reports().empty());
  auto* context = static_cast<http::TestContext*>(run.context());
  EXPECT_EQ(context->status(), http::kStatusTestOver);
  EXPECT_TRUE(context->stopped());
  // Failed transfers were replaced until the time-out gave up.
  EXPECT_GT(context->TransferCount(), 4u);
  // ... each slot no sooner than 100 ms after its previous start.
  EXPECT_LE(context->TransferCount(), 4u * static_cast<size_t>(took / 100 + 1));
  std::printf("transfers started against the closed port in 2 s: %zu\n", context->TransferCount());
}

// HD06 may come from the Java side while HD03 runs; every transfer (re)start
// writes the address it connects to. Run under ThreadSanitizer, a read of
// the address outside the lock that guards those writes is reported.
TEST(HttpStopTest, AddressAskedWhileTransfersRestart) {
  const int closed_port = varno_testing::PickFreePort();
  HdRun run;
  run.Configure(HdParams("http://127.0.0.1:" + std::to_string(closed_port) + "/x")
                    .Threads(4)
                    .Duration(2)
                    .ConnectTimeout(2));
  run.Start();
  int asked = 0, answered = 0;
  while (!run.WaitDone(0)) {
    const char* address = HD06(run.context());
    ++asked;
    if (std::string(address) == "127.0.0.1") ++answered;
  }
  ASSERT_TRUE(run.WaitDone(15000));
  EXPECT_GT(asked, 0);
  EXPECT_GT(answered, 0);
  EXPECT_STREQ(HD06(run.context()), "127.0.0.1");
}

struct StopCase {
  int32_t reason;
  bool raises_event;
};

class HttpStopByCallerTest : public ::testing::TestWithParam<StopCase> {};

TEST_P(HttpStopByCallerTest, StopsTheRun) {
  NginxServer nginx;
  ASSERT_TRUE(nginx.Start({"location /slow { limit_rate 200000; }", false})) << nginx.error_log();
  ASSERT_TRUE(nginx.WriteDoc("slow.bin", std::string(16 << 20, 'x')));
  HdRun run;
  run.Configure(HdParams(nginx.Url("/slow.bin")).Threads(2).Duration(30));
  run.Start();
  ASSERT_TRUE(run.recorder().WaitForReports(1, 10000));
  HD04(run.context(), GetParam().reason);
  const int64_t stop_returned = xfer::NowMs();
  const size_t reports_at_stop = run.recorder().Reports().size();
  ASSERT_TRUE(run.WaitDone(5000));
  EXPECT_EQ(run.result(), 42);

  const HdRecorder& rec = run.recorder();
  EXPECT_TRUE(rec.EventsOf(HTTP_EVENT_END).empty());
  const std::vector<HdRecorder::Event> stopped = rec.EventsOf(HTTP_EVENT_STOPPED);
  if (GetParam().raises_event) {
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(stopped[0].reason, GetParam().reason);
    EXPECT_LE(stopped[0].at_ms, stop_returned);
  } else {
    EXPECT_TRUE(stopped.empty());
  }
  // The quality thread ends at its next pass: HD05 does not wait long, and
  // at most a report already under way comes after the stop.
  auto* context = static_cast<http::TestContext*>(run.context());
  EXPECT_EQ(context->status(), http::kStatusStopRequested);
  context->JoinQualityThread();
  EXPECT_LE(rec.Reports().size(), reports_at_stop + 1);
}

INSTANTIATE_TEST_SUITE_P(Reasons, HttpStopByCallerTest,
                         ::testing::Values(StopCase{HTTP_STOP_REASON_SILENT, false},
                                           StopCase{3, true}));

// Waits at most `ms` for `f` to return; false if it did not.
template <typename F>
bool ReturnsWithin(int ms, F f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::steady_clock::now() - start < std::chrono::milliseconds(ms);
}

TEST(HttpLifecycleTest, ContextsThatNeverRunAreDestroyedAtOnce) {
  // Created only, and configured with a long connect time-out but never run:
  // the quality thread is still waiting and must not hold HD05.
  EXPECT_TRUE(ReturnsWithin(1000, [] {
    HttpTestContext* c = HD01(nullptr, nullptr, nullptr);
    ASSERT_NE(c, nullptr);
    HD05(c);
  }));
  EXPECT_TRUE(ReturnsWithin(1000, [] {
    HttpTestContext* c = HD01(nullptr, nullptr, nullptr);
    HD02(c, HdParams("http://127.0.0.1:1/").ConnectTimeout(60).get());
    EXPECT_STREQ(HD06(c), "");
    HD05(c);
  }));
}

TEST(HttpLifecycleTest, NoTransfersEndTheRunAtOnce) {
  HdRun run;
  run.Configure(HdParams("http://127.0.0.1:1/").Threads(0).ConnectTimeout(60));
  run.Start();
  ASSERT_TRUE(run.WaitDone(2000));
  EXPECT_EQ(run.result(), 0);
  auto* context = static_cast<http::TestContext*>(run.context());
  EXPECT_TRUE(context->finished());
  EXPECT_TRUE(ReturnsWithin(1000, [&] { context->JoinQualityThread(); }));
}

TEST(HttpLifecycleTest, NullContextIsRefused) {
  EXPECT_EQ(HD03(nullptr), -1);
  EXPECT_STREQ(HD06(nullptr), "");
  HD02(nullptr, HdParams("http://127.0.0.1:1/").get());
  HD04(nullptr, 3);
  HD05(nullptr);
}

TEST(HttpLifecycleTest, ConfigureAppliesWindowDefaults) {
  HttpTestContext* c = HD01(nullptr, nullptr, nullptr);
  HttpTestParams p = HdParams("http://127.0.0.1:1/").get();
  std::strcpy(p.bind_ip, "127.0.0.1");
  HD02(c, p);
  http::RunSettings s = c->Settings();
  EXPECT_EQ(s.send_window, 1024000);
  EXPECT_EQ(s.recv_window, 1024000);
  EXPECT_EQ(s.bind_ip, "127.0.0.1");
  p.sendwin = 65536;
  p.recvwin = 131072;
  HD02(c, p);
  s = c->Settings();
  EXPECT_EQ(s.send_window, 65536);
  EXPECT_EQ(s.recv_window, 131072);
  HD05(c);
}

}  // namespace
