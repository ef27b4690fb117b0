// A URL that answers with an error status is a failed transfer, never
// data: nothing is counted, no first-data or end event, and the run ends as
// one against an unreachable server does, with libcurl's HTTP-error code.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

#include "testing/nginx_server.h"
#include "transfer/http/http_context.h"
#include "transfer/http/testing/hd_recorder.h"

namespace {

using varno_testing::HdParams;
using varno_testing::HdRun;
using varno_testing::NginxServer;

class HttpStatusTest : public ::testing::TestWithParam<const char*> {};

TEST_P(HttpStatusTest, ErrorStatusIsAFailedTransfer) {
  NginxServer nginx;
  ASSERT_TRUE(nginx.Start({"location /forbidden { return 403; }", false})) << nginx.error_log();
  HdRun run;
  run.Configure(HdParams(nginx.Url(GetParam())).Threads(2).Duration(3).ConnectTimeout(2));
  run.Start();
  ASSERT_TRUE(run.WaitDone(15000));
  // The last transfer to complete failed on the status, or was aborted in
  // flight when the connect time-out ended the run.
  EXPECT_TRUE(run.result() == CURLE_HTTP_RETURNED_ERROR ||
              run.result() == CURLE_ABORTED_BY_CALLBACK)
      << run.result();
  EXPECT_TRUE(run.recorder().EventsOf(HTTP_EVENT_FIRST_DATA).empty());
  EXPECT_TRUE(run.recorder().EventsOf(HTTP_EVENT_END).empty());
  EXPECT_TRUE(run.recorder().Reports().empty());
  auto* context = static_cast<http::TestContext*>(run.context());
  EXPECT_EQ(context->SumBytes(), 0);
  EXPECT_TRUE(context->stopped());  // the connect time-out gave up
  // Each slot asked again no sooner than 100 ms after its previous request.
  const int64_t took = run.done_ms() - run.started_ms();
  EXPECT_GT(context->TransferCount(), 2u);
  EXPECT_LE(context->TransferCount(), 2u * static_cast<size_t>(took / 100 + 1));
}

INSTANTIATE_TEST_SUITE_P(Statuses, HttpStatusTest, ::testing::Values("/forbidden", "/missing"));

}  // namespace
