#include "launcher/command_line.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

namespace launcher {
namespace {

std::string Join(const std::vector<std::string>& words) {
  std::string s;
  for (const auto& w : words) s += (s.empty() ? "" : " ") + w;
  return s;
}

TestOptions Single() {
  TestOptions o;
  memset(&o, 0, sizeof(o));
  strcpy(o.server, "10.1.2.3");
  o.port = 5001;
  o.time = 10;
  o.nodataflowtimeout = 5;
  o.tcpwinsize = 256;
  o.threadcount = 4;
  o.packetsize = 1400;
  o.mode = 0;
  o.protocal = 1;
  o.type = 0;
  o.bandwidth = 100000000;
  o.buffersize = 77;  // not part of the command line
  return o;
}

TEST(CommandLineTest, SingleForm) {
  TestOptions o = Single();
  CommandLine c = SingleCommand("/data/app/lib", o);
  EXPECT_EQ(c.text,
            "/data/app/lib/libvarnokex.so -s 10.1.2.3 -p 5001 -t 10 -n 5 -w 256 -P 4 -l 1400 -m 0 "
            "-u 1 -d 0 -b 100000000");
  EXPECT_EQ(Join(c.words), c.text);
  EXPECT_EQ(c.words.size(), 23u);

  o.bandwidth = -5000000000LL;  // printed with its sign, as 64 bits
  EXPECT_EQ(SingleCommand("/d", o).words.back(), "-5000000000");
}

// A value is one word whatever it contains: no shell splits or expands it.
TEST(CommandLineTest, ValuesStayOneWord) {
  TestOptions o = Single();
  strcpy(o.server, "a b;$(rm -rf x)`*");
  CommandLine c = SingleCommand("/dir with blank", o);
  EXPECT_EQ(c.words[0], "/dir with blank/libvarnokex.so");
  EXPECT_EQ(c.words[1], "-s");
  EXPECT_EQ(c.words[2], "a b;$(rm -rf x)`*");
  EXPECT_EQ(c.words[3], "-p");

  strcpy(o.server, "");  // an empty value is still a word
  c = SingleCommand("/d", o);
  EXPECT_EQ(c.words[2], "");
  EXPECT_EQ(c.words[3], "-p");
}

// A server field without an end mark is read up to its capacity less one.
TEST(CommandLineTest, UnterminatedTextFieldsStayInsideTheRecord) {
  TestOptions o = Single();
  memset(o.server, 'x', sizeof(o.server));
  EXPECT_EQ(SingleCommand("/d", o).words[2], std::string(31, 'x'));

  MultiLaunchParams m;
  memset(&m, 0, sizeof(m));
  m.count = 1;
  memset(m.servers[0].address, 'y', sizeof(m.servers[0].address));
  m.servers[0].port = 7;
  CommandLine c = MultiCommand("/d", m);
  EXPECT_EQ(c.words[c.words.size() - 3], std::string(31, 'y'));
  EXPECT_EQ(c.words.back(), "7");
}

TEST(CommandLineTest, PulseForm) {
  PfmLaunchParams p;
  memset(&p, 0, sizeof(p));
  strcpy(p.server, "192.168.0.9");
  p.port = 6000;
  p.bandwidth = 3000000000LL;
  p.time = 8;
  p.nodataflowtimeout = 8;
  p.direction = 1;
  p.packetsize = 1200;
  p.downsample = 11;
  p.upsample = 12;
  p.nettype = 2;
  p.tcpwinsize = 64;
  CommandLine c = PulseCommand("/lib", p);
  EXPECT_EQ(c.text,
            "/lib/libvarnokex.so -s 192.168.0.9 -p 6000 -t 8 -n 8 -l 1200 -m 3 -u 0 -d 1 "
            "-b 3000000000 -w 64 -D 11 -U 12 -T 2");
  EXPECT_EQ(Join(c.words), c.text);
}

MultiLaunchParams Multi(uint32_t count, int filled) {
  MultiLaunchParams m;
  memset(&m, 0, sizeof(m));
  m.type = 1;
  m.count = count;
  m.time = 5;
  m.nodataflowtimeout = 5;
  m.threadcount = 2;
  m.tcpwinsize = 128;
  m.packetsize = 1000;
  for (int i = 0; i < filled; ++i) {
    snprintf(m.servers[i].address, sizeof(m.servers[i].address), "10.0.0.%d", i);
    m.servers[i].port = 5000 + i;
  }
  return m;
}

std::string Groups(int n) {
  std::ostringstream s;
  for (int i = 0; i < n; ++i)
    s << "-multi " << i << " -s 10.0.0." << i << " -p " << 5000 + i << " ";
  return s.str();
}

TEST(CommandLineTest, MultiFormGroupsFollowCount) {
  const std::string head = "/lib/libvarnokex.so -type 1 -public -t 5 -n 5 -w 128 -P 2 -l 1000 ";
  struct Case {
    uint32_t count;
    int groups;
  } cases[] = {
      {0, 0},             // no "-multi" part at all
      {2, 2},             //
      {10, 10},           // numbered 0..9 in array order
      {11, 10},           // the array holds ten: never read past it
      {0xFFFFFFFFu, 10},  // a negative count from a careless caller
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.count);
    CommandLine c = MultiCommand("/lib", Multi(k.count, 10));
    EXPECT_EQ(c.text, head + Groups(k.groups));
    EXPECT_EQ(Join(c.words) + " ", c.text);  // the text ends with a blank, the words do not
    EXPECT_EQ(c.words.size(), 14u + 6u * k.groups);
  }
}

// The logged text is cut to its buffer; the words reach the engine whole.
TEST(CommandLineTest, LoggedTextIsCutToItsBuffer) {
  const std::string dir(3000, 'd');
  CommandLine single = SingleCommand(dir.c_str(), Single());
  EXPECT_EQ(single.text.size(), kSingleLogCapacity - 1);
  EXPECT_EQ(single.words[0], dir + "/libvarnokex.so");
  EXPECT_EQ(single.words.back(), "100000000");

  const std::string long_dir(12000, 'd');
  CommandLine multi = MultiCommand(long_dir.c_str(), Multi(10, 10));
  EXPECT_EQ(multi.text.size(), kMultiLogCapacity - 1);
  EXPECT_EQ(multi.words.size(), 74u);

  // Ten full servers with a normal directory fit the multi buffer.
  EXPECT_EQ(MultiCommand("/lib", Multi(10, 10)).text.back(), ' ');
}

}  // namespace
}  // namespace launcher
