#include "engine/config/command_line.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace {

using engine::EngineExtras;
using engine::MultiOptions;

struct Argv {
  explicit Argv(std::vector<std::string> words) : words_(std::move(words)) {
    words_.insert(words_.begin(), "libvarnokex.so");
    for (auto& w : words_) ptrs_.push_back(w.c_str());
  }
  int argc() const { return static_cast<int>(ptrs_.size()); }
  const char* const* argv() const { return ptrs_.data(); }
  std::vector<std::string> words_;
  std::vector<const char*> ptrs_;
};

TestOptions ParseSingle(std::vector<std::string> words, EngineExtras* extras = nullptr,
                        int* rc = nullptr) {
  Argv a(std::move(words));
  TestOptions o;
  memset(&o, 0, sizeof(o));
  EngineExtras local;
  int result = engine::ParseSingle(a.argc(), a.argv(), &o, extras ? extras : &local);
  if (rc) *rc = result;
  return o;
}

TEST(ParseDecimalTest, Table) {
  struct {
    const char* text;
    int32_t value;
  } cases[] = {
      {"42", 42},
      {"  -7", -7},
      {"+9x", 9},
      {"", 0},
      {"abc", 0},
      {"12abc34", 12},
      {"2147483647", INT32_MAX},
      {"2147483648", INT32_MAX},
      {"99999999999999999999", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"-2147483649", INT32_MIN},
      {"- 5", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(engine::ParseDecimal(c.text), c.value) << c.text;
}

TEST(ParseSingleTest, LauncherCommandLine) {
  EngineExtras extras;
  TestOptions o =
      ParseSingle({"-s", "10.0.0.1", "-p", "5001", "-t", "10", "-n", "5", "-w", "256",    "-P", "4",
                   "-l", "1400",     "-m", "0",    "-u", "0",  "-d", "1", "-b", "8000000"},
                  &extras);
  EXPECT_STREQ(o.server, "10.0.0.1");
  EXPECT_EQ(o.port, 5001);
  EXPECT_EQ(o.time, 10);
  EXPECT_EQ(o.nodataflowtimeout, 5);
  EXPECT_EQ(o.tcpwinsize, 256);
  EXPECT_EQ(o.threadcount, 4);
  EXPECT_EQ(o.packetsize, 1400);
  EXPECT_EQ(o.tcppacketsize, 1400);
  EXPECT_EQ(o.protocal, 0);
  EXPECT_EQ(o.type, 1);
  EXPECT_EQ(o.bandwidth, 8000000);
}

TEST(ParseSingleTest, PulseFormSetsEngineExtras) {
  EngineExtras extras;
  TestOptions o =
      ParseSingle({"-s", "1.2.3.4", "-m", "3", "-D", "7", "-U", "8", "-T", "2"}, &extras);
  EXPECT_EQ(o.mode, 3);
  EXPECT_EQ(extras.valueD, 7);
  EXPECT_EQ(extras.valueU, 8);
  EXPECT_EQ(extras.nettype, 2);
}

TEST(ParseSingleTest, EdgeCases) {
  int rc = 0;
  // One option with its value is parsed; a lone argument is not.
  EXPECT_EQ(ParseSingle({"-p", "80"}).port, 80);
  EXPECT_EQ(ParseSingle({"-p"}).port, 0);
  // A trailing option without a value is ignored.
  TestOptions o = ParseSingle({"-p", "80", "-t"});
  EXPECT_EQ(o.port, 80);
  EXPECT_EQ(o.time, 0);
  // Only the second character selects the field.
  EXPECT_STREQ(ParseSingle({"xs", "9.9.9.9"}).server, "9.9.9.9");
  // Case matters: p is the port, P the thread count; d the direction.
  o = ParseSingle({"-P", "3", "-d", "1", "-D", "5"});
  EXPECT_EQ(o.threadcount, 3);
  EXPECT_EQ(o.port, 0);
  EXPECT_EQ(o.type, 1);
  // -b is clamped to int32 before widening, with its sign.
  EXPECT_EQ(ParseSingle({"-b", "3000000000"}).bandwidth, 2147483647LL);
  EXPECT_EQ(ParseSingle({"-b", "-5"}).bandwidth, -5LL);
  // -l 0 leaves both packet sizes 0.
  o = ParseSingle({"-l", "0"});
  EXPECT_EQ(o.packetsize, 0);
  EXPECT_EQ(o.tcppacketsize, 0);
  // An option that is not two characters stops parsing; earlier values stay.
  o = ParseSingle({"-p", "80", "-time", "5", "-t", "9"}, nullptr, &rc);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(o.port, 80);
  EXPECT_EQ(o.time, 0);
  // Unknown letters are skipped with their value; parsing goes on.
  o = ParseSingle({"-z", "1", "-t", "9"}, nullptr, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(o.time, 9);
}

TEST(ParseSingleTest, OverlongServerIsRefusedWithoutOverflow) {
  std::string exact(31, '1');
  EXPECT_EQ(std::string(ParseSingle({"-s", exact}).server), exact);
  TestOptions o = ParseSingle({"-s", std::string(200, '9'), "-p", "5"});
  EXPECT_STREQ(o.server, "");
  EXPECT_EQ(o.port, 5);
  EXPECT_EQ(o.protocal, 0);  // the bytes after server are untouched
}

TEST(IsMultiFormTest, AnyArgumentEqualToMulti) {
  Argv yes({"-type", "0", "-multi", "0"});
  Argv no({"-s", "-multix"});
  EXPECT_TRUE(engine::IsMultiForm(yes.argc(), yes.argv()));
  EXPECT_FALSE(engine::IsMultiForm(no.argc(), no.argv()));
}

MultiOptions ParseMulti(std::vector<std::string> words, int* rc = nullptr) {
  Argv a(std::move(words));
  MultiOptions m;
  int result = engine::ParseMulti(a.argc(), a.argv(), &m);
  if (rc) *rc = result;
  return m;
}

TEST(ParseMultiTest, LauncherCommandLine) {
  MultiOptions m =
      ParseMulti({"-type", "1",      "-public", "-t",    "10",       "-n", "5",   "-w",       "128",
                  "-P",    "2",      "-l",      "64000", "-multi",   "0",  "-s",  "10.0.0.1", "-p",
                  "5001",  "-multi", "1",       "-s",    "10.0.0.2", "-p", "5002"});
  EXPECT_EQ(m.type, 1);
  ASSERT_EQ(m.count, 2);
  for (int i = 0; i < 2; ++i) {
    const TestOptions& e = m.entries[i];
    EXPECT_EQ(e.protocal, 1);
    EXPECT_EQ(e.type, 1);
    EXPECT_EQ(e.time, 10);
    EXPECT_EQ(e.nodataflowtimeout, 5);
    EXPECT_EQ(e.tcpwinsize, 128);
    EXPECT_EQ(e.threadcount, 2);
    EXPECT_EQ(e.packetsize, 64000);
    EXPECT_EQ(e.tcppacketsize, 64000);
    EXPECT_EQ(e.mode, 0);
    EXPECT_EQ(e.bandwidth, 0);
  }
  EXPECT_STREQ(m.entries[1].server, "10.0.0.2");
  EXPECT_EQ(m.entries[1].port, 5002);
}

TEST(ParseMultiTest, EdgeCases) {
  int rc = 0;
  // Count is the last selected index plus one.
  MultiOptions m = ParseMulti({"-multi", "2", "-s", "a", "-multi", "0", "-s", "b"});
  EXPECT_EQ(m.count, 1);
  EXPECT_STREQ(m.entries[2].server, "a");
  // "-multi i" re-initialises entry i: earlier server/port are lost.
  m = ParseMulti({"-multi", "0", "-s", "x", "-multi", "1", "-multi", "0", "-p", "9"});
  EXPECT_STREQ(m.entries[0].server, "");
  EXPECT_EQ(m.entries[0].port, 9);
  // Values only reach entries selected after them; -public captures the type then.
  m = ParseMulti(
      {"-multi", "0", "-t", "5", "-type", "1", "-public", "-type", "0", "-multi", "1", "-s", "z"});
  EXPECT_EQ(m.entries[0].time, 0);
  EXPECT_EQ(m.entries[0].protocal, 0);
  EXPECT_EQ(m.entries[1].time, 5);
  EXPECT_EQ(m.entries[1].protocal, 1);
  EXPECT_EQ(m.entries[1].type, 1);
  EXPECT_EQ(m.type, 0);
  // Unknown arguments consume no value.
  m = ParseMulti({"-bogus", "-multi", "3", "-s", "q"});
  EXPECT_EQ(m.count, 4);
  EXPECT_STREQ(m.entries[3].server, "q");
  // Index limit: 10 or more, and negative indices, fail with count 0.
  m = ParseMulti({"-multi", "10", "-s", "q"}, &rc);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(m.count, 0);
  m = ParseMulti({"-multi", "-1", "-s", "q"}, &rc);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(m.count, 0);
  // Fewer than two arguments: count 1, nothing parsed.
  m = ParseMulti({"-multi"});
  EXPECT_EQ(m.count, 1);
}

}  // namespace
