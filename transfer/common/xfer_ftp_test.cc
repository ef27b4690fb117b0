// The transfer layer's FTP notifications against a loopback FTP server.
// Compiled into both flavours' test binaries.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "testing/ftp_server.h"
#include "transfer/common/testing/xfer_util.h"
#include "transfer/common/xfer.h"

namespace {

using varno_testing::FtpServer;
using varno_testing::kHttpBuild;
using varno_testing::RunOnMulti;
using varno_testing::XferRecorder;

// Every test gets its own server and multi handle, so a connection can be reused only within one
// test. The file sizes 5000 and 7 are what the wildcard test expects to see reported.
class XferFtpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_ALL); }
  static void TearDownTestSuite() { curl_global_cleanup(); }

  void SetUp() override {
    ASSERT_TRUE(ftp_.Start()) << ftp_.log();
    ASSERT_TRUE(ftp_.WriteFile("a.bin", std::string(5000, 'a')));
    ASSERT_TRUE(ftp_.WriteFile("b.bin", std::string(7, 'b')));
    ASSERT_TRUE(ftp_.MakeDir("dir.bin"));
    multi_ = curl_multi_init();
  }
  void TearDown() override { curl_multi_cleanup(multi_); }

  // The recorder reaches Notify as the progress data, so it must outlive the transfer. The
  // temporary strings may go at once because libcurl copies string options. The caller cleans up
  // the handle.
  CURL* NewTransfer(const std::string& path, XferRecorder* recorder) {
    CURL* h = xfer::EasyInit();
    xfer::EasySetopt(h, xfer::OPT_NOTIFYFUNCTION, &XferRecorder::Notify);
    xfer::EasySetopt(h, CURLOPT_PROGRESSDATA, recorder);
    xfer::EasySetopt(h, CURLOPT_URL, ftp_.Url(path).c_str());
    xfer::EasySetopt(h, CURLOPT_USERPWD, ftp_.userpwd().c_str());
    xfer::EasySetopt(h, CURLOPT_WRITEFUNCTION, &varno_testing::Discard);
    return h;
  }

  // What the FTP build raises is exactly what both builds share.
  static void ExpectCodes(const XferRecorder& rec, const std::vector<int32_t>& common) {
    EXPECT_EQ(rec.CommonCodes(), common) << ::testing::PrintToString(rec.Codes());
    if (!kHttpBuild) {
      EXPECT_EQ(rec.Codes(), common);
    }
  }

  FtpServer ftp_;
  CURLM* multi_ = nullptr;
};

TEST_F(XferFtpTest, DownloadRaisesConnectLoginAndRetr) {
  XferRecorder rec;
  CURL* h = NewTransfer("/a.bin", &rec);
  EXPECT_EQ(RunOnMulti(multi_, h), CURLE_OK);
  xfer::EasyCleanup(h);
  // The codes stand for the start (0), the connection (1), the login (2) and the file download
  // (4).
  ExpectCodes(rec, {0, 1, 2, 4});
}

TEST_F(XferFtpTest, DownloadOnAKeptConnectionSkipsConnectAndLogin) {
  XferRecorder first, second;
  CURL* a = NewTransfer("/a.bin", &first);
  ASSERT_EQ(RunOnMulti(multi_, a), CURLE_OK);
  // Cleaning up the easy handle leaves its connection in the multi handle's cache, where the
  // second transfer finds it. Code 0 is still expected there because the start itself raises it,
  // not the opening of a socket.
  xfer::EasyCleanup(a);
  CURL* b = NewTransfer("/b.bin", &second);
  ASSERT_EQ(RunOnMulti(multi_, b), CURLE_OK);
  xfer::EasyCleanup(b);
  ExpectCodes(second, {0, 4});
}

TEST_F(XferFtpTest, UploadRaisesConnectLoginAndStor) {
  XferRecorder rec;
  const std::string data = "uploaded bytes";
  // fmemopen reads from the string's own buffer, so data must outlive source. No read function is
  // set, so libcurl calls fread on CURLOPT_READDATA, which therefore has to be a FILE pointer.
  FILE* source = fmemopen(const_cast<char*>(data.data()), data.size(), "rb");
  CURL* h = NewTransfer("/up.txt", &rec);
  xfer::EasySetopt(h, CURLOPT_UPLOAD, 1L);
  xfer::EasySetopt(h, CURLOPT_READDATA, source);
  xfer::EasySetopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(data.size()));
  EXPECT_EQ(RunOnMulti(multi_, h), CURLE_OK);
  xfer::EasyCleanup(h);
  fclose(source);
  EXPECT_EQ(ftp_.ReadFile("up.txt"), data);
  ExpectCodes(rec, {0, 1, 2, 3});
}

TEST_F(XferFtpTest, WildcardRaisesEachMatchedFileWithItsSize) {
  XferRecorder rec;
  CURL* h = NewTransfer("/*.bin", &rec);
  xfer::EasySetopt(h, CURLOPT_WILDCARDMATCH, 1L);
  EXPECT_EQ(RunOnMulti(multi_, h), CURLE_OK);
  xfer::EasyCleanup(h);
  // The listing is no file download (no 4 for it); the directory dir.bin
  // matches but is not downloaded.
  ExpectCodes(rec, {0, 1, 2, 5, 4, 5, 4});
  std::vector<int64_t> sizes;
  for (const varno_testing::Notice& n : rec.notices) {
    // Code 5 comes before each file's 4 and carries the size, so the expected list has one entry
    // per downloaded file: 5000 for a.bin, then 7 for b.bin.
    if (n.code == xfer::NOTIFY_FTP_WILDCARD_FILE) sizes.push_back(n.Size());
  }
  EXPECT_EQ(sizes, (std::vector<int64_t>{5000, 7}));
}

TEST_F(XferFtpTest, RefusedLoginRaisesNoLogin) {
  XferRecorder rec;
  CURL* h = NewTransfer("/a.bin", &rec);
  // Replaces the valid login set by NewTransfer. The connection still succeeds, hence code 1, but
  // neither the login (2) nor the download (4) may follow.
  xfer::EasySetopt(h, CURLOPT_USERPWD, "tester:wrong");
  EXPECT_EQ(RunOnMulti(multi_, h), CURLE_LOGIN_DENIED);
  xfer::EasyCleanup(h);
  ExpectCodes(rec, {0, 1});
}

}  // namespace
