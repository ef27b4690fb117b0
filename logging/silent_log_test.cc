/*
 * Runs the silent log entry points through one sequence: open a log, print, repeat the path,
 * switch to another. The log state belongs to the process, so the order of the calls matters.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "logging/silent_print.h"

namespace {

TEST(SilentLogTest, WritesNothingAndKeepsOneFileOpen) {
  char tmpl[] = "/tmp/varno-silent-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string a = std::string(tmpl) + "/a.kx";
  std::string b = std::string(tmpl) + "/b.kx";

  TSInitLogPath(a.c_str());
  EXPECT_EQ(access(a.c_str(), F_OK), 0);
  // A marker text: TSPrint2 must return 0 without writing to the caller's buffer.
  char out[16] = "untouched";
  EXPECT_EQ(TSPrint("x %d", 1), 0);
  EXPECT_EQ(TSPrint2("x", out), 0);
  EXPECT_STREQ(out, "untouched");
  TSInitLogPath(a.c_str());  // same path: kept
  TSInitLogPath(b.c_str());  // another: the old one is closed, the new opened
  EXPECT_EQ(access(b.c_str(), F_OK), 0);

  FILE* f = fopen(a.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  fseek(f, 0, SEEK_END);
  // The file was the open log during both print calls, yet it must still be empty.
  EXPECT_EQ(ftell(f), 0);
  fclose(f);
  EXPECT_EQ(unlink(a.c_str()), 0);
  EXPECT_EQ(unlink(b.c_str()), 0);
  // rmdir succeeds only on an empty directory, so this also shows that no other file was left
  // there.
  EXPECT_EQ(rmdir(tmpl), 0);
}

}  // namespace
