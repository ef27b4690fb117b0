// Upload tests through the library's exports against a loopback FTP
// server: the three data modes, remote names, the data on the server, a
// missing local file and the per-transfer rate cap.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "testing/temp_dir.h"
#include "testing/time_bounds.h"
#include "transfer/common/pacer.h"
#include "transfer/ftp/ftp_run.h"
#include "transfer/ftp/testing/ftp_fixture.h"
#include "transfer/ftp/upload_source.h"

namespace varno_testing {
namespace {

// The first `n` bytes of the pattern blocks back to back.
std::string PatternStream(size_t n) {
  std::string s(n, '\0');
  ftp::FillPattern(s.data(), n, 0);
  return s;
}

bool IsPatternPrefix(const std::string& data) { return data == PatternStream(data.size()); }

class FtpUploadTest : public FtpLibraryTest {
 protected:
  void SetUp() override {
    FtpLibraryTest::SetUp();
    local_file_ = local_.File("local.bin");
  }

  RunOutcome Upload(const FtpUploadParams& params) {
    FtpTestContext* context = lib_.B01(&rec_, &Recorder::OnEvent, &Recorder::OnReport);
    lib_.B02(context, params);
    RunOutcome outcome = RunC01(context);
    lib_.C03(context);
    EXPECT_FALSE(outcome.watchdog_fired);
    return outcome;
  }

  varno_testing::TempDir local_{"ftp-local"};
  std::string local_file_;
};

TEST(FtpPatternTest, BlocksFollowEachOtherAcrossCalls) {
  EXPECT_EQ(std::string(ftp::kPattern, 64),
            std::string("UBDataUBUBDataUBUBDataUBUBDataUBUBDataUBUBDataUBUBDataUBUBDataU") +
                std::string(1, '\0'));
  // Two reads that split a block continue it where the first stopped.
  std::string a(100, '?'), b(60, '?');
  ftp::FillPattern(a.data(), a.size(), 0);
  ftp::FillPattern(b.data(), b.size(), 100);
  EXPECT_EQ(a + b, std::string(ftp::kPattern, 64) + std::string(ftp::kPattern, 64) +
                       std::string(ftp::kPattern, 32));
}

TEST(FtpPatternTest, SourceGivesEachTransferAtMostItsSize) {
  ftp::UploadSource source;
  EXPECT_EQ(source.Open(2, "", 100), 100);
  char buffer[256];
  int64_t given = 0;
  EXPECT_EQ(source.Read(buffer, sizeof(buffer), &given), 100u);
  EXPECT_EQ(source.Read(buffer, sizeof(buffer), &given), 0u);  // end of this transfer's data
  int64_t other = 0;
  EXPECT_EQ(source.Read(buffer, 64, &other), 64u);  // every transfer has its own
  // A negative size or an unknown mode has no data: the transfer aborts.
  EXPECT_EQ(source.Open(2, "", -5), -5);
  EXPECT_EQ(source.Read(buffer, 64, &other), ftp::UploadSource::kAbort);
  EXPECT_EQ(source.Open(7, "", 100), ftp::kUnboundedUploadSize);
  EXPECT_EQ(source.Read(buffer, 64, &other), ftp::UploadSource::kAbort);
  EXPECT_EQ(source.Open(1, "", 0), ftp::kUnboundedUploadSize);
}

TEST(FtpRateCapTest, SplitsTheBandwidthIntoWholeKibPerTransfer) {
  struct {
    int32_t bandwidth, threadcount;
    int64_t cap;
  } cases[] = {{8000, 2, 512000}, {8000, 4, 256000}, {100, 3, 4096}, {7, 1, 0},
               {0, 2, 0},         {-5, 2, 0},        {8000, 0, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(xfer::PerTransferCap(c.bandwidth, c.threadcount), c.cap)
        << c.bandwidth << " kbit/s over " << c.threadcount;
  }
}

struct ModeCase {
  const char* name;
  int32_t mode;
  int64_t declared;  // printed size; the local file has this many bytes in mode 0
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class FtpUploadModeTest : public FtpUploadTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(FtpUploadModeTest, ThreeTransfersWriteTheirOwnFiles) {
  const ModeCase& c = GetParam();
  // Throttled, so that the three transfers share the work.
  StartServer(400000);
  ASSERT_TRUE(server_.MakeDir("up"));
  std::string local;
  for (int64_t i = 0; i < c.declared && c.mode == 0; ++i) local.push_back(static_cast<char>(i * 7));
  ASSERT_TRUE(varno_testing::WriteFile(local_file_, local));
  FtpUploadParams p = UploadParams(server_, "/up/", "x", c.mode, 3);
  std::snprintf(p.localfile, sizeof(p.localfile), "%s", local_file_.c_str());
  p.size = 300000;
  p.duration = 2;
  const RunOutcome run = Upload(p);

  EXPECT_EQ(rec_.OwnCodes(), (std::vector<int32_t>{FTP_EVENT_FIRST_DATA, FTP_EVENT_COMPLETE}));
  EXPECT_EQ(rec_.Count(3), 3);  // every transfer reached its STOR
  ASSERT_FALSE(rec_.reports().empty());
  EXPECT_EQ(rec_.reports().back().size, c.declared);
  EXPECT_GE(rec_.reports().back().bytes, c.declared == ftp::kUnboundedUploadSize ? 1 : c.declared);
  if (c.mode == 1) {
    Event first, complete;
    ASSERT_TRUE(rec_.Find(FTP_EVENT_FIRST_DATA, &first));
    ASSERT_TRUE(rec_.Find(FTP_EVENT_COMPLETE, &complete));
    EXPECT_GE(complete.at_ms - first.at_ms, 2000 - varno_testing::kStampSlackMs);
    EXPECT_EQ(run.result, CURLE_ABORTED_BY_CALLBACK);
  }

  const std::string out = EndCapture();
  EXPECT_EQ(CountLines(out, "Local file size: " + std::to_string(c.declared) + " bytes."), 1);
  size_t stored = 0;
  for (const char* name : {"0-x", "1-x", "2-x"}) {
    EXPECT_EQ(CountLines(out, "ftp upload url:" + UrlOf(std::string("/up/") + name)), 1) << name;
    const std::string data = server_.ReadFile(std::string("up/") + name);
    stored += data.size();
    // Aborted transfers leave a part of their data behind; what is there
    // is the start of that transfer's data.
    if (c.mode != 0) {
      EXPECT_TRUE(IsPatternPrefix(data)) << name;
    }
  }
  // The shared local stream hands out each byte once.
  if (c.mode == 0) {
    EXPECT_LE(stored, local.size());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, FtpUploadModeTest,
    ::testing::Values(ModeCase{"LocalFile", 0, 300000},
                      ModeCase{"PatternForDuration", 1, ftp::kUnboundedUploadSize},
                      ModeCase{"PatternOfSize", 2, 300000}),
    [](const ::testing::TestParamInfo<ModeCase>& info) { return info.param.name; });

// One transfer sends exactly its data and completes: the server holds the
// whole file.
TEST_F(FtpUploadTest, OneTransferStoresExactlyItsData) {
  StartServer();
  for (int64_t size : {int64_t{64000}, int64_t{100001}, int64_t{0}}) {
    SCOPED_TRACE(size);
    Recorder rec;
    FtpTestContext* context = lib_.B01(&rec, &Recorder::OnEvent, &Recorder::OnReport);
    FtpUploadParams p = UploadParams(server_, "/", "s" + std::to_string(size), 2, 1);
    p.size = size;
    lib_.B02(context, p);
    const RunOutcome run = RunC01(context);
    lib_.C03(context);
    EXPECT_EQ(run.result, CURLE_OK);
    EXPECT_EQ(server_.ReadFile("0-s" + std::to_string(size)), PatternStream(size));
    // A size of 0 never gives a known size, so the clock never starts.
    EXPECT_EQ(rec.OwnCodes(), size > 0
                                  ? (std::vector<int32_t>{FTP_EVENT_FIRST_DATA, FTP_EVENT_COMPLETE})
                                  : std::vector<int32_t>{});
  }
  ASSERT_TRUE(varno_testing::WriteFile(local_file_, "local bytes\n"));
  FtpUploadParams p = UploadParams(server_, "/", "f", 0, 1);
  std::snprintf(p.localfile, sizeof(p.localfile), "%s", local_file_.c_str());
  EXPECT_EQ(Upload(p).result, CURLE_OK);
  EXPECT_EQ(server_.ReadFile("0-f"), "local bytes\n");
}

// Four transfers whose bytes together reach the size: the test is
// complete once the server has them, and then every transfer still sends
// what it holds and closes its file cleanly. The final report is what the
// server stored, to the byte: bytes that libcurl had handed to a socket
// but that had not reached the server are not counted, and none is lost.
TEST_F(FtpUploadTest, ReportedBytesAreWhatTheServerStored) {
  StartServer();
  for (int32_t mode : {2, 0}) {
    SCOPED_TRACE(mode == 2 ? "pattern" : "local file");
    const std::string name = "m" + std::to_string(mode);
    Recorder rec;
    FtpTestContext* context = lib_.B01(&rec, &Recorder::OnEvent, &Recorder::OnReport);
    FtpUploadParams p = UploadParams(server_, "/", name, mode, 4);
    p.size = 64 << 20;
    if (mode == 0) {
      // The four share one stream of the file.
      ASSERT_TRUE(varno_testing::WriteFile(local_file_, PatternStream(p.size)));
      std::snprintf(p.localfile, sizeof(p.localfile), "%s", local_file_.c_str());
    }
    lib_.B02(context, p);
    const RunOutcome run = RunC01(context);
    lib_.C03(context);
    if (mode == 2) {
      EXPECT_EQ(run.result, CURLE_ABORTED_BY_CALLBACK);
    }
    EXPECT_EQ(rec.OwnCodes(), (std::vector<int32_t>{FTP_EVENT_FIRST_DATA, FTP_EVENT_COMPLETE}));
    int64_t stored = 0;
    for (int i = 0; i < 4; ++i) {
      const std::string data = server_.ReadFile(std::to_string(i) + "-" + name);
      if (mode == 2) {
        EXPECT_TRUE(IsPatternPrefix(data)) << i;
      }
      stored += static_cast<int64_t>(data.size());
    }
    ASSERT_FALSE(rec.reports().empty());
    const int64_t reported = rec.reports().back().bytes;
    EXPECT_EQ(reported, stored);
    EXPECT_GE(reported, p.size);
  }
}

TEST_F(FtpUploadTest, MissingLocalFileEndsAtOnce) {
  StartServer();
  FtpUploadParams p = UploadParams(server_, "/", "x", 0, 2);
  std::snprintf(p.localfile, sizeof(p.localfile), "%s", local_.File("absent.bin").c_str());
  const RunOutcome run = Upload(p);
  EXPECT_EQ(run.result, CURLE_ABORTED_BY_CALLBACK);
  EXPECT_LT(run.elapsed_ms, 10000);
  EXPECT_TRUE(rec_.OwnCodes().empty());
  EXPECT_EQ(CountLines(EndCapture(), "Local file size: -1 bytes."), 1);
}

TEST_F(FtpUploadTest, BandwidthCapsEachTransfer) {
  // 8000 kbit/s over two transfers: 512000 bytes per second each.
  StartServer();
  FtpUploadParams p = UploadParams(server_, "/", "x", 1, 2);
  p.duration = 2;
  p.bandwidth = 8000;
  const RunOutcome run = Upload(p);
  EXPECT_EQ(run.result, CURLE_ABORTED_BY_CALLBACK);
  Event first, complete;
  ASSERT_TRUE(rec_.Find(FTP_EVENT_FIRST_DATA, &first));
  ASSERT_TRUE(rec_.Find(FTP_EVENT_COMPLETE, &complete));
  const double seconds = (complete.at_ms - first.at_ms) / 1000.0;
  for (const char* name : {"0-x", "1-x"}) {
    const double rate = server_.ReadFile(name).size() / seconds;
    EXPECT_GT(rate, 512000 * 0.8) << name;
    EXPECT_LT(rate, 512000 * 1.2) << name;
  }
}

}  // namespace
}  // namespace varno_testing
