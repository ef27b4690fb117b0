/*
 * Pins the encoded bytes of TestParams and the rules by which BuildTestParams derives them. Every
 * test starts from the same Options() record and looks at the encoded result. The golden test uses
 * literal offsets instead of the tp constants, so a shifted constant fails there even when encoder
 * and decoder still agree with each other.
 */
#include "engine/records/params.h"

#include <gtest/gtest.h>

#include <cstring>

#include "engine/base/coding.h"

namespace {

using engine::BuildTestParams;
using engine::TestParams;
namespace tp = engine::tp;

// The two packet sizes differ so that taking the wrong one shows. The memset also clears the
// reserved fields, which are not set below.
TestOptions Options() {
  TestOptions o;
  memset(&o, 0, sizeof(o));
  strcpy(o.server, "192.168.1.20");
  o.port = 5001;
  o.nodataflowtimeout = 5;
  o.time = 10;
  o.type = 1;
  o.packetsize = 1200;
  o.tcppacketsize = 64000;
  o.bandwidth = 8000000;
  o.mode = 0;
  o.protocal = 0;
  o.threadcount = 4;
  o.tcpwinsize = 256;
  return o;
}

TEST(TestParamsTest, GoldenBytesOfAUdpRecord) {
  auto b = BuildTestParams(Options(), true).Encode();
  ASSERT_EQ(b.size(), 157u);
  EXPECT_EQ(b[0], 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[1])), "192.168.1.20");
  // The address has 12 characters from byte 1 on, so its terminator and padding fill bytes 13 to
  // 64.
  for (size_t i = 1 + 12; i < 65; ++i) EXPECT_EQ(b[i], 0) << i;
  // 5001 is 0x1389, low byte first. Both port fields come from the one port option.
  const uint8_t port[4] = {0x89, 0x13, 0, 0};  // 5001
  EXPECT_EQ(memcmp(&b[65], port, 4), 0);
  EXPECT_EQ(memcmp(&b[69], port, 4), 0);
  EXPECT_EQ(coding::GetI32(&b[73]), 5);
  EXPECT_EQ(coding::GetI32(&b[77]), 10);
  EXPECT_EQ(coding::GetI32(&b[81]), 10);
  EXPECT_EQ(coding::GetI32(&b[85]), 1);
  EXPECT_EQ(coding::GetI32(&b[89]), 1200);
  EXPECT_EQ(coding::GetI32(&b[93]), 0);
  EXPECT_EQ(coding::GetI32(&b[97]), 0);
  EXPECT_EQ(coding::GetI32(&b[101]), 0);
  const uint8_t one[4] = {1, 0, 0, 0};
  EXPECT_EQ(memcmp(&b[105], one, 4), 0);
  const uint8_t hundred_fifty[4] = {150, 0, 0, 0};
  EXPECT_EQ(memcmp(&b[109], hundred_fifty, 4), 0);
  EXPECT_EQ(coding::GetI32(&b[113]), 0);
  EXPECT_EQ(coding::GetI32(&b[117]), 0);
  // 8000000 bits per second divided by 8, which is 0x0f4240.
  const uint8_t rate[8] = {0x40, 0x42, 0x0f, 0, 0, 0, 0, 0};  // 1000000
  EXPECT_EQ(memcmp(&b[121], rate, 8), 0);
  EXPECT_EQ(coding::GetI32(&b[129]), 0);
  EXPECT_EQ(coding::GetI32(&b[133]), 0);
  EXPECT_EQ(coding::GetI32(&b[137]), 4);
  // 256 KiB in bytes.
  EXPECT_EQ(coding::GetI32(&b[141]), 262144);
  for (size_t i = 145; i < 157; ++i) EXPECT_EQ(b[i], 0) << i;
}

TEST(TestParamsTest, PulseFlagOnlyFromTheSingleDriver) {
  TestOptions o = Options();
  // The same options go through both calls, so only the driver argument can change the flag.
  o.mode = 3;
  EXPECT_EQ(BuildTestParams(o, true).Encode()[0], 1);
  EXPECT_EQ(BuildTestParams(o, false).Encode()[0], 0);
}

TEST(TestParamsTest, PacketSizeAndRateDefaults) {
  // Each row sets the size option of the other protocol to a value that must not come through, or
  // leaves it at 0. For -15 the division gives -1, where an arithmetic shift would give -2.
  struct {
    int32_t protocal, packetsize, tcppacketsize;
    int64_t bandwidth;
    int32_t want_size;
    int64_t want_rate;
  } cases[] = {
      {1, 1200, 0, 8000000, 128000, 0},  // TCP: tcppacketsize, default, no rate
      {1, 0, 64000, 8000, 64000, 0},
      {0, -5, 0, 800, 1400, 100},   // UDP: packetsize, default 1400
      {0, 0, 9000, -15, 1400, -1},  // rate rounds toward zero
      {2, 512, 0, 16, 512, 2},      // anything but 1 is treated as UDP
  };
  for (const auto& c : cases) {
    TestOptions o = Options();
    o.protocal = c.protocal;
    o.packetsize = c.packetsize;
    o.tcppacketsize = c.tcppacketsize;
    o.bandwidth = c.bandwidth;
    auto b = BuildTestParams(o, true).Encode();
    EXPECT_EQ(coding::GetI32(&b[tp::kPacketSize]), c.want_size) << c.protocal;
    EXPECT_EQ(coding::GetI64(&b[tp::kRate]), c.want_rate) << c.protocal;
  }
}

TEST(TestParamsTest, WindowSizeKeepsLow32Bits) {
  TestOptions o = Options();
  // 4194304 * 1024 is exactly 2^32, whose low 32 bits are 0. For -1 the wrapped product is
  // 4294966272, which reads as -1024 when signed.
  o.tcpwinsize = 4194304;
  EXPECT_EQ(coding::GetI32(&BuildTestParams(o, true).Encode()[tp::kTcpWinSize]), 0);
  o.tcpwinsize = -1;
  EXPECT_EQ(coding::GetI32(&BuildTestParams(o, true).Encode()[tp::kTcpWinSize]), -1024);
}

TEST(TestParamsTest, ThirtyOneCharacterServer) {
  TestOptions o = Options();
  // The longest text the 32-byte option field can hold beside its terminator. In the record it
  // takes bytes 1 to 31, and byte 32 must end it.
  memset(o.server, 'a', 31);
  o.server[31] = '\0';
  auto b = BuildTestParams(o, true).Encode();
  for (size_t i = 1; i <= 31; ++i) EXPECT_EQ(b[i], 'a');
  EXPECT_EQ(b[32], 0);
}

TEST(TestParamsTest, DecodeRoundTripAndRejectsShortInput) {
  TestParams p = BuildTestParams(Options(), true);
  // A negative number checks that the sign survives, and the last reserved byte checks that the
  // copy reaches the end of the record.
  p.reportUnits = -3;
  p.reserved149[7] = 0x5a;
  auto b = p.Encode();
  TestParams q;
  ASSERT_TRUE(TestParams::Decode(b.data(), b.size(), &q));
  // TestParams has no equality operator, so the decoded record is encoded again and the bytes are
  // compared.
  EXPECT_EQ(q.Encode(), b);
  // Tries each length from 0 to 156, so being a single byte short is covered too.
  for (size_t n = 0; n < b.size(); ++n) EXPECT_FALSE(TestParams::Decode(b.data(), n, &q)) << n;
}

}  // namespace
