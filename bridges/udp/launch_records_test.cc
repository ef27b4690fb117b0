/*
 * Checks the record builders field by field and byte by byte. The first two tests build an
 * expected record by hand and compare it with memcmp, so a stray value in a field nobody meant to
 * set also fails. The multi-server test varies the requested count against a fixed text, then
 * overfills the server table.
 */
#include "bridges/udp/launch_records.h"

#include <gtest/gtest.h>

#include <cstring>

namespace bridge::udp {
namespace {

TEST(LaunchRecordsTest, TestOptionsFromUPJ01) {
  SingleArgs a;
  a.ip = "127.0.0.1";
  a.port = 5001;
  a.type = 1;
  a.time = 10;
  a.packetsize = 1400;
  // Negative and not a multiple of 1000, so two conversions show: widening without the sign would
  // give 4294965297, and rounding down instead of toward zero would give -2 in the reserved field.
  a.bandwidth = -1999;
  a.nodataflowtimeout = 5;
  a.protocal = 0;
  a.mode = 3;
  a.threadcount = 4;
  a.buffersize = 9;
  a.tcpwinsize = 256;
  TestOptions o = BuildTestOptions(a);

  TestOptions want;
  // Zeroed like the builder's own record, so that padding bytes and unnamed fields agree in the
  // memcmp.
  memset(&want, 0, sizeof(want));
  strcpy(want.server, "127.0.0.1");
  want.port = 5001;
  want.protocal = 0;
  want.bandwidth = -1999;  // widened with its sign
  want.type = 1;
  want.time = 10;
  want.tcpwinsize = 256;
  want.packetsize = 1400;
  want.tcppacketsize = 1400;
  want.nodataflowtimeout = 5;
  want.mode = 3;
  want.threadcount = 4;
  want.buffersize = 9;
  want.reserved148 = -1;  // bandwidth / 1000, truncated toward zero
  EXPECT_EQ(memcmp(&o, &want, sizeof(o)), 0);

  a.ip = std::string(40, '9');  // cut to 31 characters and its end mark
  o = BuildTestOptions(a);
  EXPECT_EQ(std::string(o.server), std::string(31, '9'));
}

TEST(LaunchRecordsTest, PfmParamsFromUPJ11) {
  PulseArgs a;
  a.ip = "127.0.0.2";
  a.port = 6000;
  a.type = 1;
  a.time = 7;
  a.packetsize = 1200;
  a.bandwidth = 2000000;
  a.tcpwinsize = 64;
  a.downsample = 3;
  a.upsample = 4;
  PfmLaunchParams p = BuildPfmParams(a);
  PfmLaunchParams want;
  memset(&want, 0, sizeof(want));
  strcpy(want.server, "127.0.0.2");
  want.port = 6000;
  want.bandwidth = 2000000;
  want.time = 7;
  want.nodataflowtimeout = 7;  // the time again
  want.direction = 1;
  want.packetsize = 1200;
  want.downsample = 3;
  want.upsample = 4;
  want.nettype = 0;
  want.tcpwinsize = 64;
  EXPECT_EQ(memcmp(&p, &want, sizeof(p)), 0);
}

TEST(LaunchRecordsTest, MultiParamsFromUPJ21) {
  MultiArgs a;
  a.type = 1;
  a.servers = "127.0.0.1::5001::127.0.0.3::5002";
  a.time = 4;
  a.packetsize = 1000;
  a.threadcount = 2;
  a.tcpwinsize = 16;
  struct Case {
    int32_t count;
    uint32_t want;
  } cases[] = {{2, 2}, {3, 2}, {1, 1}, {0, 0}, {-1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    a.count = c.count;
    MultiLaunchParams m = BuildMultiParams(a);
    EXPECT_EQ(m.count, c.want);
    EXPECT_EQ(m.type, 1);
    EXPECT_EQ(m.time, 4);
    EXPECT_EQ(m.nodataflowtimeout, 4);
    EXPECT_EQ(m.threadcount, 2);
    EXPECT_EQ(m.tcpwinsize, 16);
    EXPECT_EQ(m.packetsize, 1000);
    if (c.want >= 2) {
      EXPECT_STREQ(m.servers[0].address, "127.0.0.1");
      EXPECT_EQ(m.servers[0].port, 5001);
      EXPECT_STREQ(m.servers[1].address, "127.0.0.3");
      EXPECT_EQ(m.servers[1].port, 5002);
    }
    // Entries past the count must still be zero, up to the table's full size.
    for (uint32_t i = c.want; i < kMaxMultiServers; ++i) {
      EXPECT_EQ(m.servers[i].port, 0);
      EXPECT_EQ(m.servers[i].address[0], '\0');
    }
  }
  std::string many;
  // The trailing delimiter leaves an empty last piece, which has no partner and so adds no
  // thirteenth pair.
  for (int i = 0; i < 12; ++i)
    many += "10.0.0." + std::to_string(i) + "::" + std::to_string(i) + "::";
  a.servers = many;
  a.count = 12;
  MultiLaunchParams m = BuildMultiParams(a);
  EXPECT_EQ(m.count, 10u);
  // Index 9 is the last entry that fits; the pairs for 10 and 11 are dropped.
  EXPECT_STREQ(m.servers[9].address, "10.0.0.9");
}

}  // namespace
}  // namespace bridge::udp
