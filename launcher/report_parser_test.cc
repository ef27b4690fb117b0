#include "launcher/report_parser.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "engine/records/result_records.h"
#include "launcher/launcher_api.h"
#include "platform/platform.h"

namespace launcher {
namespace {

struct Call {
  int32_t kind;
  std::vector<uint8_t> record;
  int32_t user;
};

std::vector<Call> g_calls;
int32_t g_return = 0;

size_t RecordSize(int32_t kind) {
  switch (kind) {
    case 1: return sizeof(DownloadProgressReport);
    case 2: return sizeof(DownloadFinalReport);
    case 3: return sizeof(UploadProgressReport);
    case 5: return sizeof(UploadFinalReport);
  }
  return 0;
}

int32_t Capture(int32_t kind, const void* record, int32_t user) {
  const uint8_t* p = static_cast<const uint8_t*>(record);
  g_calls.push_back({kind, std::vector<uint8_t>(p, p + RecordSize(kind)), user});
  return g_return;
}

template <typename Record>
std::vector<uint8_t> Bytes(const Record& r) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&r);
  return std::vector<uint8_t>(p, p + sizeof(r));
}

class ReportParserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_calls.clear();
    g_return = 0;
    SetReportTarget(Capture, 42);
  }
  void TearDown() override { SetReportTarget(nullptr, 0); }
  // Parses through the exported entry, as the read loop does.
  int32_t Parse(const std::string& line) {
    return parseReport(line.c_str(), static_cast<int32_t>(line.size()));
  }
};

TEST_F(ReportParserTest, DownloadProgress) {
  EXPECT_EQ(Parse("tstp::1::800000::1000::400000::1000\n"), 1);
  ASSERT_EQ(g_calls.size(), 1u);
  DownloadProgressReport want;
  memset(&want, 0, sizeof(want));
  want.intervalSpeed = 800000;
  want.intervalMs = 1000;
  want.averageSpeed = 400000;
  want.totalMs = 1000;
  EXPECT_EQ(g_calls[0].kind, 1);
  EXPECT_EQ(g_calls[0].user, 42);
  EXPECT_EQ(g_calls[0].record, Bytes(want));  // every other field zero
}

TEST_F(ReportParserTest, DownloadFinalTakesTheSecondPair) {
  Parse("tstp::2::5::6::7::8");
  ASSERT_EQ(g_calls.size(), 1u);
  DownloadFinalReport want;
  memset(&want, 0, sizeof(want));
  want.averageSpeed = 7;
  want.durationMs = 8;
  EXPECT_EQ(g_calls[0].record, Bytes(want));
}

TEST_F(ReportParserTest, UploadRecordsHoldTheValuesTwice) {
  Parse("tstp::3::9000000::1001::8000000::5000\n");
  Parse("tstp::5::1::2::7000000::10000\n");
  ASSERT_EQ(g_calls.size(), 2u);
  UploadProgressReport progress;
  memset(&progress, 0, sizeof(progress));
  progress.first.intervalSpeed = progress.second.intervalSpeed = 9000000;
  progress.first.intervalMs = progress.second.intervalMs = 1001;
  progress.first.averageSpeed = progress.second.averageSpeed = 8000000;
  progress.first.totalMs = progress.second.totalMs = 5000;
  EXPECT_EQ(g_calls[0].kind, 3);
  EXPECT_EQ(g_calls[0].record, Bytes(progress));

  UploadFinalReport final_report;
  memset(&final_report, 0, sizeof(final_report));
  final_report.averageSpeed = final_report.averageSpeed2 = 7000000;
  final_report.durationMs = final_report.durationMs2 = 10000;
  EXPECT_EQ(g_calls[1].kind, 5);
  EXPECT_EQ(g_calls[1].record, Bytes(final_report));
}

TEST_F(ReportParserTest, LinesThatReportNothing) {
  const char* lines[] = {
      "tstp::4::1::2::3::4",    // kind 4 is never reported
      "tstp::6::1::2::3::4",    //
      "tstp::0::1::2::3::4",    //
      "x tstp::1::1::2::3::4",  // text before the prefix
      " tstp::1::1::2::3::4",   // even a blank
      "read tstp",              //
      "tstp::",                 // no kind
      "tstp::x::1",             //
      "TSTP::1::1::2::3::4",    // case matters
      "",                       //
  };
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    EXPECT_EQ(Parse(line), 0);
  }
  EXPECT_TRUE(g_calls.empty());
}

// The scan stops at the first mismatch; what follows stays zero.
TEST(ScanResultLineTest, StopsAtTheFirstMismatch) {
  struct Case {
    const char* text;
    ResultLine want;
  };
  const int64_t kMax64 = std::numeric_limits<int64_t>::max();
  const int64_t kMin64 = std::numeric_limits<int64_t>::min();
  const int32_t kMax32 = std::numeric_limits<int32_t>::max();
  const int32_t kMin32 = std::numeric_limits<int32_t>::min();
  Case cases[] = {
      {"tstp::1::500", {1, 500, 0, 0, 0}},
      {"tstp::1::500::", {1, 500, 0, 0, 0}},
      {"tstp::1::500:1000::3::4", {1, 500, 0, 0, 0}},
      {"tstp::3::12abc::9::9::9", {3, 12, 0, 0, 0}},
      {"tstp:: 3:: -7::+8::\t9:: 10\n", {3, -7, 8, 9, 10}},
      {"tstp::1::-::1::1::1", {1, 0, 0, 0, 0}},
      {"tstp::1::99999999999999999999::99999999999::-99999999999999999999::-3000000000",
       {1, kMax64, kMax32, kMin64, kMin32}},
      {"tstp::1::-9223372036854775808::-2147483648::9223372036854775807::2147483647",
       {1, kMin64, kMin32, kMax64, kMax32}},
      {"tstp::2::1::2::3::4trailing", {2, 1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ResultLine got = ScanResultLine(c.text);
    EXPECT_EQ(got.kind, c.want.kind);
    EXPECT_EQ(got.speed, c.want.speed);
    EXPECT_EQ(got.ms, c.want.ms);
    EXPECT_EQ(got.averageSpeed, c.want.averageSpeed);
    EXPECT_EQ(got.totalMs, c.want.totalMs);
  }
}

// A known kind with missing numbers is reported with zeros in their place.
TEST_F(ReportParserTest, PartialLineIsReportedWithZeros) {
  Parse("tstp::1::500");
  ASSERT_EQ(g_calls.size(), 1u);
  DownloadProgressReport want;
  memset(&want, 0, sizeof(want));
  want.intervalSpeed = 500;
  EXPECT_EQ(g_calls[0].record, Bytes(want));
}

// The line buffer holds 1023 characters; longer input is cut, never
// overrun, and only `length` bytes are read.
TEST_F(ReportParserTest, LengthBoundsTheCopy) {
  std::string huge = "tstp::1::1::2::3::4" + std::string(5000, ' ');
  EXPECT_EQ(Parse(huge), 1);
  const char text[] = "tstp::1::123456";
  EXPECT_EQ(parseReport(text, 11), 1);  // "tstp::1::12"
  EXPECT_EQ(parseReport(text, 0), 0);
  EXPECT_EQ(parseReport(text, -5), 0);
  EXPECT_EQ(parseReport(nullptr, 10), 0);
  ASSERT_EQ(g_calls.size(), 2u);
  DownloadProgressReport want;
  memset(&want, 0, sizeof(want));
  want.intervalSpeed = 12;
  EXPECT_EQ(g_calls[1].record, Bytes(want));
}

TEST_F(ReportParserTest, NoCallbackYetReportsNothing) {
  SetReportTarget(nullptr, 0);
  EXPECT_EQ(Parse("tstp::1::1::2::3::4"), 1);
  EXPECT_TRUE(g_calls.empty());
}

// A receiver that returns -1 is logged; parsing goes on.
TEST_F(ReportParserTest, ReceiverAskingToStopIsLogged) {
  char dir_template[] = "/tmp/varno-parse-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = std::string(dir_template) + "/";
  platform::SetStorageDirForTesting(dir);
  g_return = -1;
  Parse("tstp::1::1::2::3::4");
  Parse("tstp::2::1::2::3::4");
  EXPECT_EQ(g_calls.size(), 2u);
  std::ifstream log(dir + "tsxxx.txt");
  std::string content((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  size_t first = content.find("EUdpStopType_UserStop");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(content.find("EUdpStopType_UserStop", first + 1), std::string::npos);
  unlink((dir + "tsxxx.txt").c_str());
  rmdir(dir_template);
}

}  // namespace
}  // namespace launcher
