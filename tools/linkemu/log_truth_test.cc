#include "tools/linkemu/log_truth.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

namespace linkemu {
namespace {

// Header fields of a 1428-byte UDP datagram 5000 → 6000 (1400 bytes of
// payload) and of a TCP segment with a 32-byte header and 100 bytes of data.
std::vector<uint8_t> Udp() {
  std::vector<uint8_t> p(1428, 0);
  // IPv4 with a header of 5 words, 20 bytes, so the ports start at byte 20.
  p[0] = 0x45;
  // Total length in network byte order: 1428 is 5 * 256 + 148.
  p[2] = 1428 >> 8;
  p[3] = 1428 & 0xff;
  p[9] = 17;
  p[20] = 5000 >> 8, p[21] = 5000 & 0xff, p[22] = 6000 >> 8, p[23] = 6000 & 0xff;
  return p;
}

TEST(LogTruthTest, DescribesIpv4Packets) {
  PacketRecord r;
  std::vector<uint8_t> udp = Udp();
  DescribePacket(udp.data(), udp.size(), &r);
  EXPECT_EQ(r.proto, 17);
  EXPECT_EQ(r.sport, 5000);
  EXPECT_EQ(r.dport, 6000);
  EXPECT_EQ(r.payload, 1400);
  EXPECT_EQ(r.len, 1428);

  std::vector<uint8_t> tcp(152, 0);
  tcp[0] = 0x45;
  tcp[3] = 152;
  tcp[9] = 6;
  tcp[21] = 80;
  tcp[32] = 8 << 4;                // data offset: 8 words
  tcp[24] = 0xfe, tcp[27] = 0x01;  // seq 0xfe000001
  tcp[28] = 0x80, tcp[31] = 0x02;  // ack 0x80000002
  DescribePacket(tcp.data(), tcp.size(), &r);
  EXPECT_EQ(r.proto, 6);
  EXPECT_EQ(r.sport, 80);
  EXPECT_EQ(r.payload, 100);
  EXPECT_EQ(r.seq, 0xfe000001u);
  EXPECT_EQ(r.ack, 0x80000002u);
  // A UDP datagram: the words at payload offsets 4 and 8, little-endian (a
  // pulse datagram's window number and index).
  udp[28 + 4] = 7;
  udp[28 + 8] = 0x34, udp[28 + 9] = 0x12;
  DescribePacket(udp.data(), udp.size(), &r);
  EXPECT_EQ(r.seq, 7u);
  EXPECT_EQ(r.ack, 0x1234u);
  std::vector<uint8_t> short_udp(28 + 11, 0);
  short_udp[0] = 0x45, short_udp[3] = 39, short_udp[9] = 17;
  DescribePacket(short_udp.data(), short_udp.size(), &r);
  EXPECT_EQ(r.payload, 11);
  EXPECT_EQ(r.seq, 0u) << "too short for the words";

  // Truncated, a later fragment, IPv6: no ports, no payload.
  std::vector<uint8_t> fragment = Udp();
  fragment[7] = 10;
  std::vector<uint8_t> v6(60, 0);
  v6[0] = 0x60;
  for (auto* p : {&fragment, &v6}) {
    DescribePacket(p->data(), p->size(), &r);
    EXPECT_EQ(r.sport, 0);
    EXPECT_EQ(r.payload, 0);
  }
  DescribePacket(udp.data(), 10, &r);
  EXPECT_EQ(r.proto, 0);
}

// A small log with known answers: fates, the filter, the per-second
// payload, the RFC 3550 jitter and the mean change of transit worked out
// by hand.
TEST(LogTruthTest, FiguresOfASmallLog) {
  const char* lines[] = {
      "# varno-linkemu v1 dir=down start_wall_us=1",
      "1000000 1010000 1010000 P 1428 1400 17 5000 6000",
      "1100000 1112000 1112100 P 1428 1400 17 5000 6000",  // transit 12.1 ms
      "1200000 -1 -1 L 1428 1400 17 5000 6000",
      "1300000 -1 -1 Q 1428 1400 17 5000 6000",
      "1400000 1408000 1408000 P 1428 1400 17 5000 6000",  // transit 8 ms
      "2500000 2510000 2510000 P 1428 1400 17 5000 6000",  // transit 10 ms
      "1500000 1510000 1510000 P 52 0 6 7000 5001",        // another flow
      "not a record",
  };
  TruthBuilder b(TruthFilter{17, 6000, 0});
  PacketRecord r;
  for (const char* l : lines)
    if (ParseRecord(l, &r)) b.Add(r);
  Truth t = b.Finish();
  EXPECT_EQ(t.offered, 6);
  EXPECT_EQ(t.passed, 4);
  EXPECT_EQ(t.lost, 1);
  EXPECT_EQ(t.queueDrops, 1);
  EXPECT_DOUBLE_EQ(t.dropPercent(), 100.0 * 2 / 6);
  EXPECT_EQ(t.firstArrivalUs, 1000000);
  ASSERT_EQ(t.perSecondPayload.size(), 2u);
  EXPECT_EQ(t.perSecondPayload[0], 3 * 1400);
  EXPECT_EQ(t.perSecondPayload[1], 1400);
  EXPECT_NEAR(t.transitMinMs, 8, 1e-9);
  EXPECT_NEAR(t.transitMaxMs, 12.1, 1e-9);
  EXPECT_NEAR(t.latenessMaxMs, 0.1, 1e-9);
  double j = 0;
  for (double d : {2100.0, 4100.0, 2000.0}) j += (d - j) / 16;
  EXPECT_NEAR(t.jitterMs, j / 1000, 1e-9);
  EXPECT_NEAR(t.jitterMeanMs, (2.1 + 4.1 + 2.0) / 3, 1e-9);

  TruthBuilder all(TruthFilter{});
  for (const char* l : lines)
    if (ParseRecord(l, &r)) all.Add(r);
  EXPECT_EQ(all.Finish().offered, 7);
}

TEST(LogTruthTest, WriterAndReaderAgree) {
  const std::string path = ::testing::TempDir() + "/linkemu-log-test.log";
  {
    PacketLog log;
    ASSERT_TRUE(log.Open(path, "up", 123));
    PacketRecord r;
    r.arrivalUs = 5, r.plannedUs = 7, r.departureUs = 9, r.len = 1500, r.payload = 1448;
    r.proto = 6, r.sport = 1, r.dport = 2, r.seq = 4294967295u, r.ack = 7;
    log.Write(r);
    r.fate = 'L', r.plannedUs = r.departureUs = -1;
    log.Write(r);
  }
  Truth t;
  ASSERT_TRUE(ReadTruth(path, TruthFilter{6, 2, 1}, &t));
  EXPECT_EQ(t.offered, 2);
  EXPECT_EQ(t.passed, 1);
  EXPECT_EQ(t.payloadPassed, 1448);
  EXPECT_FALSE(ReadTruth(path + ".missing", TruthFilter{}, &t));
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  ASSERT_TRUE(std::getline(in, line));
  PacketRecord back;
  ASSERT_TRUE(ParseRecord(line, &back));
  EXPECT_EQ(back.seq, 4294967295u);
  EXPECT_EQ(back.ack, 7u);
  std::remove(path.c_str());
}

}  // namespace
}  // namespace linkemu
