// The transfer layer over HTTP and HTTPS against an nginx started on
// loopback. Compiled into both flavours' test binaries: the expectations
// differ where the HTTP library's build raises 21, 22, 27 and 1000.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "testing/free_port.h"
#include "testing/nginx_server.h"
#include "transfer/common/testing/xfer_util.h"
#include "transfer/common/xfer.h"

namespace {

using varno_testing::kHttpBuild;
using varno_testing::NginxServer;
using varno_testing::RunOnMulti;
using varno_testing::XferRecorder;

// Each test runs once over HTTP and once over HTTPS, as chosen by the bool parameter. The nginx
// server is shared by the whole suite, while the multi handle is new for each test, so each test
// begins with an empty connection cache and its first transfer must connect.
class XferHttpTest : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() {
    curl_global_init(CURL_GLOBAL_ALL);
    nginx_ = new NginxServer();
    ASSERT_TRUE(
        nginx_->Start({"location = /redirect { absolute_redirect off; return 302 /a; }\n"
                       "location = /located { add_header Location /x; }\n"
                       "location = /slow.bin { limit_rate 200k; }\n"}))
        << nginx_->error_log();
    // The length comes back as the payload of the second download-size notification in the set-up
    // test.
    ASSERT_TRUE(nginx_->WriteDoc("thousand.bin", std::string(1000, 'x')));
    ASSERT_TRUE(nginx_->WriteDoc("located", "200 with a Location header"));
    // 4 << 20 is 4194304 bytes; at 200k, which nginx reads as 204800 bytes a second, the download
    // takes about 20 seconds. An abort on the first received bytes therefore hits a response that
    // is still under way.
    ASSERT_TRUE(nginx_->WriteDoc("slow.bin", std::string(4 << 20, 's')));
  }
  static void TearDownTestSuite() {
    delete nginx_;
    nginx_ = nullptr;
    curl_global_cleanup();
  }

  void SetUp() override {
    multi_ = curl_multi_init();
    ASSERT_NE(multi_, nullptr);
  }
  void TearDown() override { curl_multi_cleanup(multi_); }

  bool https() const { return GetParam(); }
  std::string Url(const std::string& path) const {
    return https() ? nginx_->HttpsUrl(path) : nginx_->Url(path);
  }

  // A download of `path` that reports to `recorder`.
  CURL* NewTransfer(const std::string& path, XferRecorder* recorder) {
    CURL* h = xfer::EasyInit();
    xfer::EasySetopt(h, xfer::OPT_NOTIFYFUNCTION, &XferRecorder::Notify);
    xfer::EasySetopt(h, CURLOPT_PROGRESSDATA, recorder);
    xfer::EasySetopt(h, CURLOPT_URL, Url(path).c_str());
    // Lets libcurl verify the test server's certificate; a plain HTTP transfer makes no use of it.
    xfer::EasySetopt(h, CURLOPT_CAINFO, nginx_->ca_file().c_str());
    xfer::EasySetopt(h, CURLOPT_WRITEFUNCTION, &varno_testing::Discard);
    return h;
  }

  static NginxServer* nginx_;
  CURLM* multi_ = nullptr;
};

NginxServer* XferHttpTest::nginx_ = nullptr;

TEST_P(XferHttpTest, NewConnectionRaisesTheSetUpInOrder) {
  XferRecorder rec;
  CURL* h = NewTransfer("/thousand.bin", &rec);
  EXPECT_EQ(RunOnMulti(multi_, h), CURLE_OK);
  xfer::EasyCleanup(h);

  if (kHttpBuild) {
    ASSERT_EQ(rec.Codes(), (std::vector<int32_t>{21, 0, 1000, 1, 20, 21}))
        << ::testing::PrintToString(rec.Codes());
    // The first 21 is raised at the start, when the size is still unknown, and the last one once
    // the response has told it. Index 2 is the 1000 notification, whose text is the address being
    // connected to.
    EXPECT_EQ(rec.notices[0].Size(), -1);
    EXPECT_EQ(rec.notices[2].Text(), "127.0.0.1");
    EXPECT_EQ(rec.notices[5].Size(), 1000);
  } else {
    EXPECT_EQ(rec.Codes(), (std::vector<int32_t>{0, 1, 20}));
  }
}

TEST_P(XferHttpTest, ReusedConnectionRaisesNeitherAddressNorConnected) {
  XferRecorder first, second;
  CURL* a = NewTransfer("/thousand.bin", &first);
  ASSERT_EQ(RunOnMulti(multi_, a), CURLE_OK);
  xfer::EasyCleanup(a);
  CURL* b = NewTransfer("/thousand.bin", &second);
  ASSERT_EQ(RunOnMulti(multi_, b), CURLE_OK);
  long connects = -1;
  curl_easy_getinfo(b, CURLINFO_NUM_CONNECTS, &connects);
  // Proves that the second transfer really reused the connection; without this, the missing codes
  // below could have another cause. The start codes and the new size remain, while 1000, 1 and 20
  // belong to a new connection.
  EXPECT_EQ(connects, 0);
  xfer::EasyCleanup(b);

  EXPECT_EQ(second.Codes(),
            kHttpBuild ? (std::vector<int32_t>{21, 0, 21}) : (std::vector<int32_t>{0}));
}

TEST_P(XferHttpTest, RedirectRaisesItsLocationBlock) {
  XferRecorder rec;
  CURL* h = NewTransfer("/redirect", &rec);
  ASSERT_EQ(RunOnMulti(multi_, h), CURLE_OK);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // CURLOPT_FOLLOWLOCATION is not set, so the transfer ends with the redirect response itself and
  // the target is not fetched.
  EXPECT_EQ(status, 302);
  xfer::EasyCleanup(h);

  std::vector<std::vector<uint8_t>> locations;
  for (const varno_testing::Notice& n : rec.notices) {
    if (n.code == xfer::NOTIFY_LOCATION) locations.push_back(n.payload);
  }
  if (kHttpBuild) {
    // The server runs this location with absolute_redirect off, so the header holds just /a, whose
    // ASCII bytes end the block. The expectation thus does not depend on scheme, host or port.
    EXPECT_EQ(locations, (std::vector<std::vector<uint8_t>>{{0x02, 0x00, 0x2F, 0x61}}));
  } else {
    EXPECT_TRUE(locations.empty());
  }
}

// The server adds a Location header to a 200 response here, so the header alone must not be enough
// to raise the notification.
TEST_P(XferHttpTest, LocationOfASuccessIsNoRedirect) {
  XferRecorder rec;
  CURL* h = NewTransfer("/located", &rec);
  ASSERT_EQ(RunOnMulti(multi_, h), CURLE_OK);
  xfer::EasyCleanup(h);
  for (const varno_testing::Notice& n : rec.notices) EXPECT_NE(n.code, xfer::NOTIFY_LOCATION);
}

// Derives from the recorder because notifications and progress calls share the one
// CURLOPT_PROGRESSDATA pointer. NewTransfer stores it as an XferRecorder pointer and Progress
// casts it back to AbortState, so the base must stay at the start of the object.
struct AbortState : XferRecorder {
  int32_t answer = -2;
  static int32_t Progress(void* data, int64_t, int64_t downloaded, int64_t, int64_t, long index) {
    auto* self = static_cast<AbortState*>(data);
    ++self->progress_calls;
    self->last_index = index;
    // Zero lets the transfer go on. Answering -2 only after body bytes have arrived puts the abort
    // in the middle of a response, not in the connection set-up.
    return downloaded > 0 ? self->answer : 0;
  }
};

TEST_P(XferHttpTest, ProgressAnswerEndsTheTransferWithAbortedByCallback) {
  AbortState rec;
  CURL* h = NewTransfer("/slow.bin", &rec);
  // Libcurl makes no progress calls while CURLOPT_NOPROGRESS has its default of 1.
  xfer::EasySetopt(h, CURLOPT_NOPROGRESS, 0L);
  xfer::EasySetopt(h, xfer::OPT_PROGRESSFUNCTION, &AbortState::Progress);
  xfer::EasySetopt(h, xfer::OPT_TRANSFERINDEX, 7L);
  // Libcurl keeps this pointer and may write to it until the handle is cleaned up, so the buffer
  // has to live at least that long.
  char error[CURL_ERROR_SIZE] = "";
  xfer::EasySetopt(h, CURLOPT_ERRORBUFFER, error);
  EXPECT_EQ(RunOnMulti(multi_, h), CURLE_ABORTED_BY_CALLBACK);
  EXPECT_STREQ(error, "Callback aborted");
  xfer::EasyCleanup(h);

  EXPECT_GT(rec.progress_calls, 0);
  EXPECT_EQ(rec.last_index, 7);
  // The half-read response leaves the connection unusable: it is closed on
  // the transfer's behalf.
  std::vector<int32_t> codes = rec.Codes();
  int disconnects = static_cast<int>(std::count(codes.begin(), codes.end(), 27));
  EXPECT_EQ(disconnects, kHttpBuild ? 1 : 0) << ::testing::PrintToString(codes);
  if (kHttpBuild) {
    EXPECT_EQ(codes.back(), 27);
  }
}

TEST_P(XferHttpTest, KeptConnectionClosedAfterTheTransferIsNotItsDisconnect) {
  XferRecorder rec;
  CURL* h = NewTransfer("/thousand.bin", &rec);
  ASSERT_EQ(RunOnMulti(multi_, h), CURLE_OK);
  // The connection stays in the multi handle's cache; closing it later is
  // not done on this transfer's behalf.
  curl_multi_cleanup(multi_);
  // TearDown cleans up multi_ again, so it needs a fresh handle here. The easy handle is released
  // only after the old multi handle is gone, so that its Transfer still exists when the cached
  // connection closes and a wrongly raised disconnect would be recorded.
  multi_ = curl_multi_init();
  xfer::EasyCleanup(h);
  for (const varno_testing::Notice& n : rec.notices) EXPECT_NE(n.code, xfer::NOTIFY_DISCONNECT);
}

TEST_P(XferHttpTest, AbortOnAKeptConnectionIsTheReusersDisconnect) {
  XferRecorder first;
  AbortState second;
  CURL* a = NewTransfer("/thousand.bin", &first);
  ASSERT_EQ(RunOnMulti(multi_, a), CURLE_OK);
  // The first handle stays alive until the end although its transfer is over. The socket was
  // opened for it, so a disconnect reported to the opener instead of the current user would show
  // up in first.
  CURL* b = NewTransfer("/slow.bin", &second);
  xfer::EasySetopt(b, CURLOPT_NOPROGRESS, 0L);
  xfer::EasySetopt(b, xfer::OPT_PROGRESSFUNCTION, &AbortState::Progress);
  EXPECT_EQ(RunOnMulti(multi_, b), CURLE_ABORTED_BY_CALLBACK);
  long connects = -1;
  curl_easy_getinfo(b, CURLINFO_NUM_CONNECTS, &connects);
  EXPECT_EQ(connects, 0);
  xfer::EasyCleanup(b);
  xfer::EasyCleanup(a);

  std::vector<int32_t> codes = first.Codes();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 27), 0);
  codes = second.Codes();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 27), kHttpBuild ? 1 : 0);
}

TEST_P(XferHttpTest, RefusedConnectionRaisesTheAttemptButNoConnected) {
  XferRecorder rec;
  CURL* h = NewTransfer("/", &rec);
  const int closed_port = varno_testing::PickFreePort();
  const std::string url =
      std::string(https() ? "https" : "http") + "://127.0.0.1:" + std::to_string(closed_port) + "/";
  // Replaces the URL set by NewTransfer, so the connection attempt goes to a port other than the
  // server's.
  xfer::EasySetopt(h, CURLOPT_URL, url.c_str());
  EXPECT_EQ(RunOnMulti(multi_, h), CURLE_COULDNT_CONNECT);
  xfer::EasyCleanup(h);
  EXPECT_EQ(rec.Codes(),
            kHttpBuild ? (std::vector<int32_t>{21, 0, 1000}) : (std::vector<int32_t>{0}));
}

INSTANTIATE_TEST_SUITE_P(Schemes, XferHttpTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           // Names the instances by scheme, so that a failure reads as .../Https
                           // rather than .../1.
                           return info.param ? "Https" : "Http";
                         });

}  // namespace
