// Download tests through the library's exports against a loopback FTP
// server: end by size, by duration and by time limit, reports, failures
// and the rate cap.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "testing/time_bounds.h"
#include "transfer/ftp/testing/ftp_fixture.h"

namespace varno_testing {
namespace {

class FtpDownloadTest : public FtpLibraryTest {
 protected:
  RunOutcome Download(const FtpDownloadParams& params) {
    FtpTestContext* context = lib_.A01(&rec_, &Recorder::OnEvent, &Recorder::OnReport);
    lib_.A02(context, params);
    RunOutcome outcome = RunC01(context);
    lib_.C03(context);
    EXPECT_FALSE(outcome.watchdog_fired);
    return outcome;
  }
};

TEST_F(FtpDownloadTest, SizeBasedWithTwoTransfersEndsOnceAfterPeriodicReports) {
  // Two throttled transfers of the same file: together they reach its size
  // after about two seconds.
  StartServer(300000);
  const int64_t kSize = 2100000;
  ASSERT_TRUE(server_.WriteFile("big.bin", std::string(kSize, 'd')));
  FtpDownloadParams p = DownloadParams(server_, "/big.bin", 2);
  p.mode = 0;
  p.timeout = 30;
  const RunOutcome run = Download(p);

  // Both transfers logged in and started their RETR (forwarded unchanged);
  // the library raised first data and completion once each; the transfers
  // still running at completion were aborted.
  EXPECT_EQ(run.result, CURLE_ABORTED_BY_CALLBACK);
  EXPECT_EQ(rec_.OwnCodes(), (std::vector<int32_t>{FTP_EVENT_FIRST_DATA, FTP_EVENT_COMPLETE}));
  EXPECT_EQ(rec_.Count(2), 2);
  EXPECT_EQ(rec_.Count(4), 2);

  Event first, complete;
  ASSERT_TRUE(rec_.Find(FTP_EVENT_FIRST_DATA, &first));
  ASSERT_TRUE(rec_.Find(FTP_EVENT_COMPLETE, &complete));
  const std::vector<Report> reports = rec_.reports();
  ASSERT_FALSE(reports.empty());
  // Periodic reports from the monitor thread about every second, then one
  // final report on C01's thread, nothing after completion.
  int periodic = 0;
  for (size_t i = 0; i + 1 < reports.size(); ++i) {
    const Report& r = reports[i];
    EXPECT_NE(r.thread, first.thread);
    ++periodic;
    EXPECT_NEAR(r.interval_ms, 1000, 200);
    EXPECT_NEAR(r.at_ms - first.at_ms, 1000 * periodic, 300);
    EXPECT_EQ(r.size, kSize);
  }
  EXPECT_GE(periodic, 1);
  const Report& last = reports.back();
  EXPECT_EQ(last.thread, first.thread);
  EXPECT_GE(last.bytes, kSize);
  EXPECT_EQ(last.size, kSize);
  EXPECT_LE(last.at_ms, complete.at_ms);

  EXPECT_EQ(CountLines(EndCapture(), "down url:" + UrlOf("/big.bin")), 2);
}

TEST_F(FtpDownloadTest, OneTransferThatCompletesReturnsSuccess) {
  StartServer();
  ASSERT_TRUE(server_.WriteFile("a.bin", std::string(300000, 'a')));
  FtpDownloadParams p = DownloadParams(server_, "/a.bin", 1);
  const RunOutcome run = Download(p);
  EXPECT_EQ(run.result, CURLE_OK);
  EXPECT_EQ(rec_.OwnCodes(), (std::vector<int32_t>{FTP_EVENT_FIRST_DATA, FTP_EVENT_COMPLETE}));
  ASSERT_FALSE(rec_.reports().empty());
  EXPECT_EQ(rec_.reports().back().bytes, 300000);
}

struct LimitCase {
  const char* name;
  int32_t mode;
  int32_t timeout;
  int32_t duration;
  int32_t end_code;
  int32_t reason;  // -1: no payload
  int64_t min_ms;  // from first data to the end event
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class FtpDownloadLimitTest : public FtpDownloadTest,
                             public ::testing::WithParamInterface<LimitCase> {};

TEST_P(FtpDownloadLimitTest, EndsWhenItsTimeIsUp) {
  const LimitCase& c = GetParam();
  StartServer(300000);  // far from finishing the file in time
  ASSERT_TRUE(server_.WriteFile("big.bin", std::string(8000000, 'd')));
  FtpDownloadParams p = DownloadParams(server_, "/big.bin", 1);
  p.mode = c.mode;
  p.timeout = c.timeout;
  p.duration = c.duration;
  const RunOutcome run = Download(p);

  EXPECT_EQ(run.result, CURLE_ABORTED_BY_CALLBACK);
  EXPECT_EQ(rec_.OwnCodes(), (std::vector<int32_t>{FTP_EVENT_FIRST_DATA, c.end_code}));
  Event first, end;
  ASSERT_TRUE(rec_.Find(FTP_EVENT_FIRST_DATA, &first));
  ASSERT_TRUE(rec_.Find(c.end_code, &end));
  EXPECT_EQ(end.reason, c.reason);
  // The library times with its wall clock, the test with a steady one.
  EXPECT_GE(end.at_ms - first.at_ms, c.min_ms - varno_testing::kStampSlackMs);
  EXPECT_LE(end.at_ms - first.at_ms, c.min_ms + 1500);
  // The last report is the final one, made on C01's thread before the end.
  ASSERT_FALSE(rec_.reports().empty());
  EXPECT_EQ(rec_.reports().back().thread, first.thread);
  EXPECT_GE(static_cast<int64_t>(rec_.reports().size()), c.min_ms / 1000);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, FtpDownloadLimitTest,
    ::testing::Values(LimitCase{"DurationOfTimeBasedTest", 1, 60, 3, FTP_EVENT_COMPLETE, -1, 3000},
                      LimitCase{"TimeoutOfSizeBasedTest", 0, 1, 60, FTP_EVENT_DOWNLOAD_STOPPED,
                                FTP_STOP_REASON_TIMEOUT, 1000},
                      LimitCase{"ZeroTimeoutEndsAtFirstData", 0, 0, 60, FTP_EVENT_DOWNLOAD_STOPPED,
                                FTP_STOP_REASON_TIMEOUT, 0}),
    [](const ::testing::TestParamInfo<LimitCase>& info) { return info.param.name; });

struct FailureCase {
  const char* name;
  const char* password;  // null: the account's
  const char* path;
  int32_t result;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class FtpDownloadFailureTest : public FtpDownloadTest,
                               public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FtpDownloadFailureTest, ReturnsTheTransferResult) {
  const FailureCase& c = GetParam();
  StartServer();
  ASSERT_TRUE(server_.WriteFile("a.bin", std::string(1000, 'a')));
  FtpDownloadParams p = DownloadParams(server_, c.path, 2);
  if (c.password != nullptr) {
    std::snprintf(p.target.password, sizeof(p.target.password), "%s", c.password);
    secrets_.push_back(c.password);
  }
  const RunOutcome run = Download(p);
  EXPECT_EQ(run.result, c.result);
  EXPECT_TRUE(rec_.OwnCodes().empty());
  EXPECT_TRUE(rec_.reports().empty());
  EXPECT_LT(run.elapsed_ms, 10000);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, FtpDownloadFailureTest,
    ::testing::Values(FailureCase{"LoginRefused", "Wrong-Pw-5k", "/a.bin", CURLE_LOGIN_DENIED},
                      FailureCase{"MissingRemoteFile", nullptr, "/missing.bin",
                                  CURLE_REMOTE_FILE_NOT_FOUND}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

TEST_F(FtpDownloadTest, BandwidthCapsTheTest) {
  // 8000 kbit/s over two transfers: 512000 bytes per second each. The
  // engine's receive limiter reads in bursts of up to 1.6 MB per transfer
  // and then waits until its average is back at the cap, so the check is on
  // the average over the run (each transfer's exact cap is measured on the
  // upload side, whose limiter is fine-grained). Unlimited, the file would
  // arrive within a fraction of a second.
  StartServer();
  const int64_t kSize = 40000000;
  ASSERT_TRUE(server_.WriteFile("big.bin", std::string(kSize, 'd')));
  FtpDownloadParams p = DownloadParams(server_, "/big.bin", 2);
  p.mode = 1;
  p.duration = 3;
  p.bandwidth = 8000;
  const RunOutcome run = Download(p);
  EXPECT_EQ(run.result, CURLE_ABORTED_BY_CALLBACK);
  ASSERT_FALSE(rec_.reports().empty());
  const int64_t bytes = rec_.reports().back().bytes;
  EXPECT_LT(bytes, kSize);
  const double rate = bytes * 1000.0 / run.elapsed_ms;
  EXPECT_GT(rate, 1024000 * 0.6);
  // libcurl's limiter works in bursts: a short run may end just after one.
  EXPECT_LT(rate, 1024000 * 1.5);
}

}  // namespace
}  // namespace varno_testing
