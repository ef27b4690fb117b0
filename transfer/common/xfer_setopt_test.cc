// The option entry of the transfer layer: the added options, what passes to
// libcurl, and the caller's own callbacks chained behind the layer's hooks.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testing/nginx_server.h"
#include "transfer/common/testing/xfer_util.h"
#include "transfer/common/xfer.h"

namespace {

using varno_testing::NginxServer;
using varno_testing::RunOnMulti;
using varno_testing::XferRecorder;

TEST(XferSetoptTest, AddedOptionsAlwaysSucceedAndAreKept) {
  CURL* h = xfer::EasyInit();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(xfer::AddedOption(h, xfer::OPT_TRANSFERINDEX), 0);
  EXPECT_EQ(xfer::EasySetopt(h, xfer::OPT_TRANSFERINDEX, 12L), CURLE_OK);
  EXPECT_EQ(xfer::EasySetopt(h, xfer::OPT_SENDWINSIZE, 1024000L), CURLE_OK);
  // An int, not the long that libcurl's own variadic call would need. The option entry takes the
  // narrower type, and 65536 reads back whole below.
  EXPECT_EQ(xfer::EasySetopt(h, xfer::OPT_RECVWINSIZE, 65536), CURLE_OK);
  EXPECT_EQ(xfer::EasySetopt(h, xfer::OPT_NOTIFYFUNCTION, &XferRecorder::Notify), CURLE_OK);
  EXPECT_EQ(xfer::EasySetopt(h, xfer::OPT_NOTIFYFUNCTION, nullptr), CURLE_OK);
  // Text for a numeric option is still answered with success, but it replaces the value: the
  // 1024000 stored above reads back as 0 below.
  EXPECT_EQ(xfer::EasySetopt(h, xfer::OPT_SENDWINSIZE, "not a number"), CURLE_OK);
  EXPECT_EQ(xfer::AddedOption(h, xfer::OPT_TRANSFERINDEX), 12);
  EXPECT_EQ(xfer::AddedOption(h, xfer::OPT_SENDWINSIZE), 0);
  EXPECT_EQ(xfer::AddedOption(h, xfer::OPT_RECVWINSIZE), 65536);
  xfer::EasyCleanup(h);
}

TEST(XferSetoptTest, OtherOptionsGetLibcurlsAnswer) {
  CURL* h = xfer::EasyInit();
  EXPECT_EQ(xfer::EasySetopt(h, CURLOPT_URL, "http://127.0.0.1/"), CURLE_OK);
  EXPECT_EQ(xfer::EasySetopt(h, CURLOPT_TIMEOUT_MS, 5000L), CURLE_OK);
  // This option holds a curl_off_t and gets an int here, so the entry must accept the narrower
  // integer and still return libcurl's success code.
  EXPECT_EQ(xfer::EasySetopt(h, CURLOPT_MAX_RECV_SPEED_LARGE, 256000), CURLE_OK);
  EXPECT_EQ(xfer::EasySetopt(h, CURLOPT_INTERFACE, nullptr), CURLE_OK);
  // No option has this number, so the expected result is libcurl's own error code, not one for a
  // bad value.
  EXPECT_EQ(xfer::EasySetopt(h, 9999, 1L), CURLE_UNKNOWN_OPTION);
  // A value of the wrong kind never reaches libcurl.
  EXPECT_EQ(xfer::EasySetopt(h, CURLOPT_URL, 5L), CURLE_BAD_FUNCTION_ARGUMENT);
  EXPECT_EQ(xfer::EasySetopt(h, CURLOPT_TIMEOUT_MS, "5000"), CURLE_BAD_FUNCTION_ARGUMENT);
  EXPECT_EQ(xfer::EasySetopt(h, CURLOPT_WRITEFUNCTION, "f"), CURLE_BAD_FUNCTION_ARGUMENT);
  EXPECT_EQ(xfer::EasySetopt(nullptr, CURLOPT_URL, "x"), CURLE_BAD_FUNCTION_ARGUMENT);
  xfer::EasyCleanup(h);
  // Cleaning up a null handle has to be harmless, as it is with curl_easy_cleanup; the check is
  // simply that the test gets past this call.
  xfer::EasyCleanup(nullptr);
}

// The caller's own callbacks, each counting its calls with its own data.
struct CallerHooks {
  int opened = 0, closed = 0, prereqs = 0, debug_headers_in = 0, debug_calls = 0, infos = 0;
  bool wrong_data = false;

  // Libcurl connects on the descriptor returned here, so the hook has to create a real socket from
  // the address it is given.
  static curl_socket_t Open(void* data, curlsocktype, struct curl_sockaddr* a) {
    static_cast<CallerHooks*>(data)->opened++;
    return socket(a->family, a->socktype, a->protocol);
  }
  // A close hook replaces libcurl's own close, so it must close the descriptor itself or the
  // socket leaks.
  static int Close(void* data, curl_socket_t fd) {
    static_cast<CallerHooks*>(data)->closed++;
    return close(fd);
  }
  // Anything other than CURL_PREREQFUNC_OK would abort the transfer before its request is sent.
  static int Prereq(void* data, char*, char*, int, int) {
    static_cast<CallerHooks*>(data)->prereqs++;
    return CURL_PREREQFUNC_OK;
  }
  // Unlike in the other hooks, the user data comes last. Every call counts in debug_calls, so the
  // quiet test can demand zero, while received header lines are also counted apart.
  static int Debug(CURL*, curl_infotype type, char*, size_t, void* data) {
    auto* self = static_cast<CallerHooks*>(data);
    self->debug_calls++;
    if (type == CURLINFO_HEADER_IN) self->debug_headers_in++;
    return 0;
  }
  static int Info(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    static_cast<CallerHooks*>(data)->infos++;
    return 0;
  }
};

// Each test runs twice: with true the layer's notification function is set beside the caller's
// hooks, with false only the caller's hooks are. Both runs must give the same hook counts. One
// server and one document serve the whole suite.
class XferChainTest : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() {
    curl_global_init(CURL_GLOBAL_ALL);
    nginx_ = new NginxServer();
    ASSERT_TRUE(nginx_->Start({"", false})) << nginx_->error_log();
    ASSERT_TRUE(nginx_->WriteDoc("f.bin", std::string(3000, 'f')));
  }
  static void TearDownTestSuite() {
    delete nginx_;
    curl_global_cleanup();
  }

  // One download with every caller hook set; the notification function too
  // when the parameter says so. Returns the hooks' counts after the
  // connection has been closed.
  CallerHooks Run(bool verbose, XferRecorder* rec) {
    CallerHooks hooks;
    CURLM* multi = curl_multi_init();
    CURL* h = xfer::EasyInit();
    if (GetParam()) xfer::EasySetopt(h, xfer::OPT_NOTIFYFUNCTION, &XferRecorder::Notify);
    xfer::EasySetopt(h, CURLOPT_URL, nginx_->Url("/f.bin").c_str());
    xfer::EasySetopt(h, CURLOPT_WRITEFUNCTION, &varno_testing::Discard);
    xfer::EasySetopt(h, CURLOPT_OPENSOCKETFUNCTION, &CallerHooks::Open);
    xfer::EasySetopt(h, CURLOPT_OPENSOCKETDATA, &hooks);
    xfer::EasySetopt(h, CURLOPT_CLOSESOCKETFUNCTION, &CallerHooks::Close);
    xfer::EasySetopt(h, CURLOPT_CLOSESOCKETDATA, &hooks);
    xfer::EasySetopt(h, CURLOPT_PREREQFUNCTION, &CallerHooks::Prereq);
    xfer::EasySetopt(h, CURLOPT_PREREQDATA, &hooks);
    xfer::EasySetopt(h, CURLOPT_DEBUGFUNCTION, &CallerHooks::Debug);
    xfer::EasySetopt(h, CURLOPT_DEBUGDATA, &hooks);
    xfer::EasySetopt(h, CURLOPT_VERBOSE, verbose ? 1L : 0L);
    if (GetParam()) {
      // The progress data is what the notification function receives.
      xfer::EasySetopt(h, CURLOPT_PROGRESSDATA, rec);
    } else {
      // CURLOPT_XFERINFODATA and CURLOPT_PROGRESSDATA are one libcurl option, so a handle cannot
      // carry both the recorder and the hooks there. The information function is therefore set
      // only in the run without notifications; in the other run infos stays 0.
      xfer::EasySetopt(h, CURLOPT_NOPROGRESS, 0L);
      xfer::EasySetopt(h, CURLOPT_XFERINFOFUNCTION, &CallerHooks::Info);
      xfer::EasySetopt(h, CURLOPT_XFERINFODATA, &hooks);
    }
    EXPECT_EQ(RunOnMulti(multi, h), CURLE_OK);
    // The easy handle goes first, as libcurl requires. The connection stays in the multi handle's
    // pool, so closed reaches 1 only during the next call. The hooks must outlive both calls, and
    // copying them out any earlier would miss that close.
    xfer::EasyCleanup(h);
    curl_multi_cleanup(multi);  // closes the kept connection
    return hooks;
  }

  static NginxServer* nginx_;
};

NginxServer* XferChainTest::nginx_ = nullptr;

TEST_P(XferChainTest, CallerCallbacksRunAsInPlainLibcurl) {
  XferRecorder rec;
  CallerHooks hooks = Run(/*verbose=*/true, &rec);
  EXPECT_EQ(hooks.opened, 1);
  EXPECT_EQ(hooks.closed, 1);
  EXPECT_EQ(hooks.prereqs, 1);
  EXPECT_GE(hooks.debug_headers_in, 5);  // status line, headers, blank line
  if (GetParam()) {
    EXPECT_FALSE(rec.notices.empty());
  } else {
    EXPECT_GT(hooks.infos, 0);
    EXPECT_TRUE(rec.notices.empty());
  }
}

TEST_P(XferChainTest, QuietTransferShowsTheCallerNoDebugOutput) {
  XferRecorder rec;
  CallerHooks hooks = Run(/*verbose=*/false, &rec);
  EXPECT_EQ(hooks.debug_calls, 0);
  EXPECT_EQ(hooks.opened, 1);
  EXPECT_EQ(hooks.closed, 1);
  if (GetParam()) {
    // The order matters too: connection setup starts (0), TCP completes (1), then the HTTP connect
    // step begins (20).
    EXPECT_EQ(rec.CommonCodes(), (std::vector<int32_t>{0, 1, 20}));
  }
}

// The generator turns the parameter into a readable suffix, so false gives names such as
// Notify/XferChainTest.QuietTransferShowsTheCallerNoDebugOutput/Plain.
INSTANTIATE_TEST_SUITE_P(Notify, XferChainTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "WithNotify" : "Plain";
                         });

// Also the progress data, so it receives the notifications too.
struct InfoOverProgress : XferRecorder {
  int progress_calls = 0, info_calls = 0;
  static int32_t Progress(void* d, int64_t, int64_t, int64_t, int64_t, long) {
    static_cast<InfoOverProgress*>(d)->progress_calls++;
    return 0;
  }
  static int Info(void* d, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    static_cast<InfoOverProgress*>(d)->info_calls++;
    return 1;  // abort, as libcurl's extended function may
  }
};

// Both progress functions are set on one handle and share one data pointer, so the two counters
// show which of them was called.
TEST_P(XferChainTest, ExtendedInformationFunctionIsCalledInsteadOfTheIndexedOne) {
  InfoOverProgress counts;
  CURL* h = xfer::EasyInit();
  if (GetParam()) xfer::EasySetopt(h, xfer::OPT_NOTIFYFUNCTION, &XferRecorder::Notify);
  xfer::EasySetopt(h, CURLOPT_URL, nginx_->Url("/f.bin").c_str());
  xfer::EasySetopt(h, CURLOPT_WRITEFUNCTION, &varno_testing::Discard);
  xfer::EasySetopt(h, CURLOPT_NOPROGRESS, 0L);
  xfer::EasySetopt(h, xfer::OPT_PROGRESSFUNCTION, &InfoOverProgress::Progress);
  xfer::EasySetopt(h, CURLOPT_XFERINFOFUNCTION, &InfoOverProgress::Info);
  xfer::EasySetopt(h, CURLOPT_PROGRESSDATA, &counts);
  // Info returns 1 on its first call, which ends the transfer with code 42. Had the indexed
  // function run instead, its 0 would have let the download finish.
  EXPECT_EQ(xfer::EasyPerform(h), CURLE_ABORTED_BY_CALLBACK);
  EXPECT_EQ(counts.progress_calls, 0);
  EXPECT_GT(counts.info_calls, 0);
  // Without the extended function the indexed one is called again.
  xfer::EasySetopt(h, CURLOPT_XFERINFOFUNCTION, nullptr);
  // The handle keeps its URL, data pointer and indexed function between transfers, so clearing one
  // option is enough for the second download to complete.
  EXPECT_EQ(xfer::EasyPerform(h), CURLE_OK);
  EXPECT_GT(counts.progress_calls, 0);
  xfer::EasyCleanup(h);
}

}  // namespace
