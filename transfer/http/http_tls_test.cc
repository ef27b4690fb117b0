// HTTPS trust and the credential-free verbose trace.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "testing/nginx_server.h"
#include "testing/secret_scan.h"
#include "testing/temp_dir.h"
#include "transfer/common/xfer.h"
#include "transfer/http/testing/hd_recorder.h"
#include "transfer/http/testing/shared_test_ca.h"
#include "transfer/http/trust_store.h"

namespace {

using varno_testing::HdParams;
using varno_testing::HdRecorder;
using varno_testing::HdRun;
using varno_testing::NginxServer;
using varno_testing::TestCertificates;

TEST(HttpTlsTest, CertificateFromTheExtraBundleIsTrusted) {
  TestCertificates shared;
  ASSERT_TRUE(varno_testing::EnsureSharedTestCa(&shared));
  NginxServer nginx;
  nginx.UseCertificates(shared);
  ASSERT_TRUE(nginx.Start({"", true})) << nginx.error_log();
  ASSERT_TRUE(nginx.WriteDoc("file.bin", std::string(1 << 20, 'x')));
  // Capped at 512000 B/s a transfer, no transfer can complete within the
  // one second: the run ends by its time alone (an uncapped transfer that
  // completed just after the end would make the result its own 0).
  HdRun run;
  run.Configure(HdParams(nginx.HttpsUrl("/file.bin"))
                    .Threads(2)
                    .Duration(1)
                    .ConnectTimeout(5)
                    .Bandwidth(8000));
  run.Start();
  ASSERT_TRUE(run.WaitDone(15000));
  EXPECT_EQ(run.recorder().EventsOf(HTTP_EVENT_FIRST_DATA).size(), 1u);
  EXPECT_EQ(run.recorder().EventsOf(HTTP_EVENT_END).size(), 1u);
  EXPECT_EQ(run.result(), 42);
}

// One transfer with the library's trust options, to its end.
CURLcode FetchWithLibraryTrust(const std::string& url) {
  CURL* h = xfer::EasyInit();
  xfer::EasySetopt(h, CURLOPT_URL, url.c_str());
  xfer::EasySetopt(
      h, CURLOPT_WRITEFUNCTION, +[](char*, size_t n, size_t m, void*) { return n * m; });
  http::ApplyTrustedCertificates(h);
  CURLcode result = xfer::EasyPerform(h);
  xfer::EasyCleanup(h);
  return result;
}

TEST(HttpTlsTest, UntrustedCertificateFailsWith60) {
  TestCertificates shared;
  ASSERT_TRUE(varno_testing::EnsureSharedTestCa(&shared));
  NginxServer trusted;
  trusted.UseCertificates(shared);
  ASSERT_TRUE(trusted.Start({"", true})) << trusted.error_log();
  ASSERT_TRUE(trusted.WriteDoc("file.bin", "x"));
  NginxServer untrusted;  // its own throw-away CA, in no bundle
  ASSERT_TRUE(untrusted.Start({"", true})) << untrusted.error_log();
  ASSERT_TRUE(untrusted.WriteDoc("file.bin", "x"));
  EXPECT_EQ(FetchWithLibraryTrust(trusted.HttpsUrl("/file.bin")), CURLE_OK);
  EXPECT_EQ(FetchWithLibraryTrust(untrusted.HttpsUrl("/file.bin")), CURLE_PEER_FAILED_VERIFICATION);

  // Through the library: the failing transfers are replaced until the
  // connect time-out gives up; no data, no event, no report.
  HdRun run;
  run.Configure(HdParams(untrusted.HttpsUrl("/file.bin")).Threads(2).ConnectTimeout(2));
  run.Start();
  ASSERT_TRUE(run.WaitDone(15000));
  EXPECT_TRUE(run.result() == CURLE_PEER_FAILED_VERIFICATION ||
              run.result() == CURLE_ABORTED_BY_CALLBACK)
      << run.result();
  EXPECT_TRUE(run.recorder().EventsOf(HTTP_EVENT_FIRST_DATA).empty());
  EXPECT_TRUE(run.recorder().Reports().empty());
}

// A certificate from the trusted CA that names another host: the name
// check fails the transfer with 60 like an unknown CA does.
TEST(HttpTlsTest, CertificateForAnotherHostFailsWith60) {
  TestCertificates shared;
  ASSERT_TRUE(varno_testing::EnsureSharedTestCa(&shared));
  varno_testing::TempDir dir("wronghost");
  TestCertificates wrong;
  ASSERT_TRUE(varno_testing::MakeServerCertificate(dir.path(), shared, "DNS:wrong.example", &wrong))
      << varno_testing::ReadFile(dir.path() + "/openssl.log");
  NginxServer nginx;
  nginx.UseCertificates(wrong);
  ASSERT_TRUE(nginx.Start({"", true})) << nginx.error_log();
  ASSERT_TRUE(nginx.WriteDoc("file.bin", "x"));
  EXPECT_EQ(FetchWithLibraryTrust(nginx.HttpsUrl("/file.bin")), CURLE_PEER_FAILED_VERIFICATION);
}

TEST(HttpTraceTest, VerboseTraceKeepsHeadersButNotCredentials) {
  NginxServer nginx;
  ASSERT_TRUE(nginx.Start({"location /file { add_header Set-Cookie \"sid=servertoken\"; }", false}))
      << nginx.error_log();
  ASSERT_TRUE(nginx.WriteDoc("file.bin", std::string(1 << 20, 'x')));
  std::string url = nginx.Url("/file.bin");
  url.insert(url.find("//") + 2, "user:s3cret@");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  {
    HdRun run;
    run.Configure(HdParams(url).Threads(1).Duration(0));
    run.Start();
    EXPECT_TRUE(run.WaitDone(15000));
  }
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string trace = testing::internal::GetCapturedStderr();
  // Nowhere else either: not on standard output, not in a log file.
  const auto forms = varno_testing::SecretForms("user", "s3cret");
  EXPECT_TRUE(varno_testing::FindSecrets(out, "stdout", forms).empty()) << out;
  EXPECT_TRUE(varno_testing::FindSecretsInDir(platform::StorageDir(), forms).empty());
  EXPECT_NE(trace.find("> GET /file.bin HTTP/1.1"), std::string::npos) << trace;
  EXPECT_NE(trace.find("Authorization: [redacted]"), std::string::npos) << trace;
  EXPECT_NE(trace.find("Set-Cookie: [redacted]"), std::string::npos) << trace;
  // "user:s3cret" in base64, as the Basic header carries it.
  EXPECT_EQ(trace.find("dXNlcjpzM2NyZXQ="), std::string::npos) << trace;
  EXPECT_EQ(trace.find("servertoken"), std::string::npos) << trace;
}

}  // namespace
