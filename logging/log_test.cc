#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "logging/common_printf.h"
#include "logging/log_line.h"
#include "logging/ts_print.h"
#include "platform/platform.h"
#include "platform/testing/temp_storage_dir.h"

namespace {

// Gives each test its own storage directory. File names are appended to dir_ without a separator,
// so the path has to end with a slash.
class LogDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(storage_.path().empty());
    dir_ = storage_.path();
  }
  std::string Read(const std::string& name) { return storage_.Read(name); }
  // A sparse file of exactly `size` bytes.
  void MakeFile(const std::string& name, off_t size) {
    // Mode "wb" empties an existing file, so a test can call this twice for one name and start
    // afresh.
    FILE* f = fopen((dir_ + name).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(ftruncate(fileno(f), size), 0);
    fclose(f);
  }
  off_t Size(const std::string& name) {
    struct stat st;
    // A missing file gives -1, which keeps it apart from an empty one.
    return stat((dir_ + name).c_str(), &st) == 0 ? st.st_size : -1;
  }
  varno_testing::TempStorageDir storage_;
  std::string dir_;
};

TEST(LogLineTest, NewlineRuleLooksAtTheNextToLastCharacter) {
  struct Case {
    const char* message;
    size_t buffer;  // line buffer size; "01:02:03 [t] " takes 13
    const char* expected_tail;
  } cases[] = {
      {"hello\n", 64, "[t] hello\n"},
      {"hello", 64, "[t] hello\n"},
      {"", 64, "[t] \n"},
      {"two\n\n", 64, "[t] two\n\n"},  // only one newline is dropped
      // Cut to 16 characters, "...a\nb": the next-to-last is a newline, so
      // the line ends after it.
      {"a\nbcdef", 17, "[t] a\n"},
      // Cut to 16 characters, "...abc": no newline in reach, nothing dropped.
      {"abcdef", 17, "[t] abc"},
  };
  for (const Case& c : cases) {
    char line[64];
    // The 45 microseconds must not show up, because with_micros is false.
    size_t n = logging::BuildLine(line, c.buffer, {1, 2, 3, 45}, false, "t", c.message);
    std::string s(line, n);
    EXPECT_EQ(s, std::string("01:02:03 ") + c.expected_tail) << c.message;
    // The returned length has to agree with the terminating zero even after the rule dropped a
    // character.
    EXPECT_EQ(strlen(line), n);
  }
}

TEST(LogLineTest, MicrosecondsPrintedWithAtLeastThreeDigits) {
  char line[64];
  size_t n = logging::BuildLine(line, sizeof(line), {23, 59, 7, 42}, true, "tslog", "x");
  EXPECT_EQ(std::string(line, n), "23:59:07:042 [tslog] x\n");
  // The width of three is a minimum: 42 is padded to 042, while 123456 is printed in full.
  n = logging::BuildLine(line, sizeof(line), {0, 0, 0, 123456}, true, "tslog", "x");
  EXPECT_EQ(std::string(line, n), "00:00:00:123456 [tslog] x\n");
}

TEST(LogLineTest, LongLineIsCutToBufferMinusOne) {
  std::string message(100, 'a');
  char line[32];
  // The full line would take 13 + 100 + 1 = 114 characters; 31 fit, and the closing newline is
  // among those lost.
  size_t n = logging::BuildLine(line, sizeof(line), {0, 0, 0, 0}, false, "t", message.c_str());
  EXPECT_EQ(n, sizeof(line) - 1);
  EXPECT_EQ(strlen(line), n);
}

TEST_F(LogDirTest, TsPrintWritesOneLinePerCallWithTag) {
  TSPrint("first %d\n", 1);
  TSPrint("second");
  std::string text = Read("tsxxx.txt");
  // Microseconds run from 0 to 999999, hence three to six digits. Both lines end in one newline,
  // though only the first message brought its own.
  std::regex line_re(R"(\d\d:\d\d:\d\d:\d{3,6} \[tslog\] first 1\n)"
                     R"(\d\d:\d\d:\d\d:\d{3,6} \[tslog\] second\n)");
  EXPECT_TRUE(std::regex_match(text, line_re)) << text;
}

TEST_F(LogDirTest, TsPrintMessageCutAt5120Bytes) {
  std::string big(8000, 'b');
  TSPrint("%s", big.c_str());
  std::string text = Read("tsxxx.txt");
  // The message is first cut to 5119 characters, then the prefix pushes its tail out of the
  // equally large line buffer. The file gets 5119 bytes without a final newline.
  EXPECT_EQ(text.size(), 5119u);
}

TEST_F(LogDirTest, TsPrintDeletesFileOnlyAboveLimit) {
  // Exactly at the limit: the comparison is strict, so the file stays and grows.
  MakeFile("tsxxx.txt", 50791520);
  TSPrint("kept\n");
  EXPECT_GT(Size("tsxxx.txt"), 50791520);

  // One byte above the limit: the file is deleted first, so only the new short line remains.
  MakeFile("tsxxx.txt", 50791521);
  TSPrint("fresh\n");
  std::string text = Read("tsxxx.txt");
  EXPECT_LT(text.size(), 64u);
  EXPECT_NE(text.find("[tslog] fresh\n"), std::string::npos);
}

TEST_F(LogDirTest, TsPrint2LeavesLineInCallerBuffer) {
  char out[5120];
  EXPECT_EQ(TSPrint2("hello\n", out), 0);
  EXPECT_TRUE(std::regex_match(out, std::regex(R"(\d\d:\d\d:\d\d \[tslog\] hello\n)"))) << out;
  // The file must hold the same line as the caller's buffer, also without the sub-second field.
  EXPECT_EQ(Read("tsxxx.txt"), std::string(out));
}

TEST_F(LogDirTest, GetFileSizeSeeksToEnd) {
  MakeFile("f", 1234);
  EXPECT_EQ(getFileSize((dir_ + "f").c_str()), 1234);
  EXPECT_EQ(getFileSize((dir_ + "missing").c_str()), -1);
  // A directory can be opened for reading, but is refused by its file type.
  EXPECT_EQ(getFileSize(dir_.c_str()), -1);
}

TEST_F(LogDirTest, CommonPrintfEmptiesFileOnlyAboveLimit) {
  // The bridge limit is strict too: 31457280 bytes are kept, and one byte more empties the file.
  MakeFile("testtag.log", 31457280);
  common_printf("appended");
  EXPECT_GT(Size("testtag.log"), 31457280);

  MakeFile("testtag.log", 31457281);
  common_printf("alone\n");
  std::string text = Read("testtag.log");
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d\d:\d\d:\d\d \[testtag\] alone\n)"))) << text;
}

TEST_F(LogDirTest, CommonPrintfAlsoPrintsToStandardOutput) {
  testing::internal::CaptureStdout();
  common_printf("to stdout %s", "too");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(std::regex_match(out, std::regex(R"(\d\d:\d\d:\d\d \[testtag\] to stdout too\n)")))
      << out;
}

// The loggers keep their file open between lines. A file removed or cut
// under them (the engine and launcher share tsxxx.txt, and either may make
// the cut) must not swallow the lines that follow.
TEST_F(LogDirTest, LineAfterTheFileWasRemovedOrEmptiedElsewhereLandsAtThePath) {
  struct Case {
    const char* file;
    void (*log)(const char*);
  } cases[] = {
      {"tsxxx.txt", [](const char* text) { TSPrint("%s", text); }},
      {"testtag.log", [](const char* text) { common_printf("%s", text); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    c.log("one\n");
    ASSERT_EQ(remove((dir_ + c.file).c_str()), 0);
    c.log("two\n");
    std::string text = Read(c.file);
    EXPECT_EQ(text.find("one"), std::string::npos) << text;
    EXPECT_NE(text.find("] two\n"), std::string::npos) << text;

    // Emptied by another writer: the next line is the first of the file.
    MakeFile(c.file, 0);
    c.log("three\n");
    text = Read(c.file);
    EXPECT_EQ(text.find("two"), std::string::npos) << text;
    EXPECT_EQ(text.find("] three\n"), text.size() - 8) << text;
  }
}

TEST_F(LogDirTest, MissingDirectoryIsSilentlySkipped) {
  // Opening a log creates a missing file but no missing directory, so both calls fail to open
  // theirs and must return quietly.
  platform::SetStorageDirForTesting(dir_ + "nonexistent/");
  TSPrint("nowhere\n");
  common_printf("nowhere\n");
  platform::SetStorageDirForTesting(dir_);
  // Size looks in dir_ itself, so -1 shows that the TSPrint line did not end up there instead.
  EXPECT_EQ(Size("tsxxx.txt"), -1);
}

}  // namespace
