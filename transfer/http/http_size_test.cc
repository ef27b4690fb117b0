// Size-based tests: the end by the announced size, and by the time limit
// when no size is announced.
#include <gtest/gtest.h>

#include "testing/nginx_server.h"
#include "testing/time_bounds.h"
#include "transfer/http/http_context.h"
#include "transfer/http/testing/hd_recorder.h"

namespace {

using varno_testing::HdParams;
using varno_testing::HdRecorder;
using varno_testing::HdRun;
using varno_testing::NginxServer;

constexpr int32_t kSizeBased = 0;

TEST(HttpSizeTest, TwoTransfersEndOnceTogetherTheyHaveTheAnnouncedSize) {
  NginxServer nginx;
  // Each connection alone would need about 2.5 s for the file.
  ASSERT_TRUE(nginx.Start({"location /slow { limit_rate 4000000; }", false})) << nginx.error_log();
  constexpr int64_t kFileSize = 10000000;
  ASSERT_TRUE(nginx.WriteDoc("slow.bin", std::string(kFileSize, 'x')));
  HdRun run;
  run.Configure(HdParams(nginx.Url("/slow.bin")).Mode(kSizeBased).Threads(2).Timeout(20));
  run.Start();
  ASSERT_TRUE(run.WaitDone(20000));
  EXPECT_EQ(run.result(), 42);

  const HdRecorder& rec = run.recorder();
  ASSERT_EQ(rec.EventsOf(HTTP_EVENT_END).size(), 1u);
  EXPECT_TRUE(rec.EventsOf(HTTP_EVENT_STOPPED).empty());
  const int64_t took =
      rec.EventsOf(HTTP_EVENT_END)[0].at_ms - rec.EventsOf(HTTP_EVENT_FIRST_DATA)[0].at_ms;
  EXPECT_LT(took, 2400) << "ended only when one transfer alone had the size";
  auto* context = static_cast<http::TestContext*>(run.context());
  EXPECT_GE(context->SumBytes(), kFileSize);
  EXPECT_EQ(context->LargestSize(), kFileSize);
  ASSERT_EQ(context->TransferCount(), 2u);
  EXPECT_LT(context->BytesOf(0), kFileSize);
  EXPECT_LT(context->BytesOf(1), kFileSize);
}

// A 1000-byte file is fetched whole within one pass of the transfer loop,
// and its replacement often within the next. The run ended then with no
// transfer running, the test still on, and no event (29 runs in 100): the
// second completion was never read.
TEST(HttpSizeTest, AFileSmallerThanOnePassEndsWithTheEndEventEveryTime) {
  NginxServer nginx;
  ASSERT_TRUE(nginx.Start({"", false})) << nginx.error_log();
  ASSERT_TRUE(nginx.WriteDoc("tiny.bin", std::string(1000, 'x')));
  for (int i = 0; i < 30; ++i) {
    SCOPED_TRACE(i);
    HdRun run;
    run.Configure(HdParams(nginx.Url("/tiny.bin")).Mode(kSizeBased).Threads(1).Timeout(20));
    run.Start();
    ASSERT_TRUE(run.WaitDone(20000));
    const HdRecorder& rec = run.recorder();
    ASSERT_EQ(rec.EventsOf(HTTP_EVENT_FIRST_DATA).size(), 1u);
    ASSERT_EQ(rec.EventsOf(HTTP_EVENT_END).size(), 1u);
    EXPECT_TRUE(rec.EventsOf(HTTP_EVENT_STOPPED).empty());
  }
}

TEST(HttpSizeTest, WithoutAnnouncedSizeOnlyTheTimeoutEndsIt) {
  NginxServer nginx;
  // Server-side includes drop the length: the body goes out chunked.
  ASSERT_TRUE(
      nginx.Start({"location /chunked { ssi on; ssi_types *; limit_rate 1000000; }", false}))
      << nginx.error_log();
  ASSERT_TRUE(nginx.WriteDoc("chunked.bin", std::string(16 << 20, 'x')));
  HdRun run;
  run.Configure(HdParams(nginx.Url("/chunked.bin")).Mode(kSizeBased).Threads(2).Timeout(2));
  run.Start();
  ASSERT_TRUE(run.WaitDone(20000));
  EXPECT_EQ(run.result(), 42);

  const HdRecorder& rec = run.recorder();
  EXPECT_TRUE(rec.EventsOf(HTTP_EVENT_END).empty());
  EXPECT_TRUE(rec.EventsOf(21).empty()) << "no size was announced";
  const std::vector<HdRecorder::Event> stopped = rec.EventsOf(HTTP_EVENT_STOPPED);
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].reason, HTTP_STOP_REASON_TIMEOUT);
  const int64_t took = stopped[0].at_ms - rec.EventsOf(HTTP_EVENT_FIRST_DATA)[0].at_ms;
  EXPECT_GE(took, 2000 - varno_testing::kStampSlackMs);
  EXPECT_LT(took, 3000);
  ASSERT_FALSE(rec.Reports().empty());
  for (const HdRecorder::Report& r : rec.Reports()) EXPECT_EQ(r.size, 0);
}

}  // namespace
