/*
 * Pins the wire format to literal bytes, then exercises the message builder, the server packet
 * checks and the frame scanner. The header tests compare with written-out bytes because a round
 * trip alone would miss an offset that is wrong in both directions. The later tests lean on those
 * header functions to prepare packets and to read back results. Framed supplies the scanner tests
 * with messages in stream form.
 */
#include "engine/records/wire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using namespace wire;

std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
  std::vector<uint8_t> out;
  for (int v : values) out.push_back(static_cast<uint8_t>(v));
  return out;
}

TEST(WireTest, ClientHeaderGoldenBytesAndTruncation) {
  ClientPacketHeader h;
  // Four different bytes make the order visible: little-endian output starts 4, 3, 2, 1.
  h.clientId = 0x01020304;
  h.reserved4 = 5;
  h.index = 6;
  h.length = 189;
  h.sendSec = 0x0A0B0C0D;
  // 999999 is 0x000F423F, which appears below as 3F 42 0F 00.
  h.sendUsec = 999999;
  h.type = EPacket_ClientHello;
  uint8_t out[kClientHeaderSize];
  EncodeClientHeader(h, out);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 32),
            Bytes({4,    3,    2,    1,    5,    0,    0,    0, 6, 0, 0, 0, 189, 0, 0, 0,
                   0x0D, 0x0C, 0x0B, 0x0A, 0x3F, 0x42, 0x0F, 0, 1, 0, 0, 0, 0,   0, 0, 0}));
  ClientPacketHeader back;
  // Tries each length from 0 to 31, so a size check that is off by one shows up.
  for (size_t n = 0; n < kClientHeaderSize; ++n) EXPECT_FALSE(DecodeClientHeader(out, n, &back));
  ASSERT_TRUE(DecodeClientHeader(out, 32, &back));
  EXPECT_EQ(back.clientId, h.clientId);
  EXPECT_EQ(back.sendUsec, 999999u);
  EXPECT_EQ(back.type, 1u);
}

TEST(WireTest, ServerHeaderGoldenBytesAndTruncation) {
  std::vector<uint8_t> in(40, 0);
  in[0] = 0x78;  // messageId 0x12345678
  in[1] = 0x56;
  in[2] = 0x34;
  in[3] = 0x12;
  in[4] = 7;     // indexSec
  // A value above 255 shows that the second byte is read too: 0xFF + 0x01 * 256 = 511.
  in[8] = 0xFF;  // sequence 0x1FF
  in[9] = 0x01;
  in[16] = 100;  // sendSec
  in[20] = 200;  // sendUsec
  in[32] = EPacket_ServerSummary;
  ServerPacketHeader h;
  for (size_t n = 0; n < kServerHeaderSize; ++n) EXPECT_FALSE(DecodeServerHeader(in.data(), n, &h));
  ASSERT_TRUE(DecodeServerHeader(in.data(), in.size(), &h));
  EXPECT_EQ(h.messageId, 0x12345678u);
  EXPECT_EQ(h.indexSec, 7u);
  EXPECT_EQ(h.sequence, 0x1FFu);
  EXPECT_EQ(h.sendSec, 100u);
  EXPECT_EQ(h.sendUsec, 200u);
  EXPECT_EQ(h.command, 10u);
  uint8_t out[kServerHeaderSize];
  EncodeServerHeader(h, out);
  // Encoding back to the same 40 bytes also covers word12, bytes24 and word36, which have no check
  // of their own above and are zero here.
  EXPECT_EQ(std::vector<uint8_t>(out, out + 40), in);
}

TEST(WireTest, FrameLengthIsBigEndian) {
  uint8_t out[4];
  PutFrameLength(out, 189);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 4), Bytes({0, 0, 0, 189}));
  PutFrameLength(out, kMaxFrameLength);
  // 2048000 is 0x001F4000, stored high byte first.
  EXPECT_EQ(std::vector<uint8_t>(out, out + 4), Bytes({0x00, 0x1F, 0x40, 0x00}));
  EXPECT_EQ(GetFrameLength(out), 2048000u);
}

TEST(WireTest, BuilderSizesAndFiller) {
  std::array<uint8_t, engine::kTestParamsSize> params;
  // A rising pattern, so params copied to a shifted position would fail the memcmp below.
  for (size_t i = 0; i < params.size(); ++i) params[i] = static_cast<uint8_t>(i);
  ClientMessageBuilder builder(42, params, 1400);
  std::vector<uint8_t> buffer(1400, kFiller);

  ASSERT_EQ(builder.Build(0, EPacket_ClientHello, buffer.data()), 189u);
  ClientPacketHeader h;
  ASSERT_TRUE(DecodeClientHeader(buffer.data(), buffer.size(), &h));
  EXPECT_EQ(h.clientId, 42u);
  EXPECT_EQ(h.length, 189u);
  EXPECT_EQ(h.type, 1u);
  EXPECT_EQ(h.index, 0u);
  EXPECT_NE(h.sendSec, 0u);
  EXPECT_EQ(0, memcmp(buffer.data() + 32, params.data(), params.size()));

  // The hello left its params in bytes 32 to 188; without this refill the filler count below would
  // be wrong.
  std::fill(buffer.begin(), buffer.end(), kFiller);
  ASSERT_EQ(builder.Build(0, EPacket_ClientData, buffer.data()), 1400u);
  ASSERT_TRUE(DecodeClientHeader(buffer.data(), buffer.size(), &h));
  EXPECT_EQ(h.length, 1400u);
  // Only the header may be overwritten: 1400 - 32 = 1368 filler bytes remain.
  EXPECT_EQ(std::count(buffer.begin() + 32, buffer.end(), kFiller), 1368);

  // Build returns 32 for each of these types, so the table holds only the length written in the
  // header, which is 1400 for the three pulse types.
  struct Case {
    uint32_t type;
    uint32_t length_field;
  } cases[] = {{EPacket_ClientStop, 32},        {EPacket_ClientUploadEnd, 32},
               {EPacket_ClientResponse, 32},    {EPacket_PulseStart, 1400},
               {EPacket_ClientPulseData, 1400}, {EPacket_PulseEnd, 1400}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    std::fill(buffer.begin(), buffer.end(), kFiller);
    ASSERT_EQ(builder.Build(3, c.type, buffer.data()), 32u);
    ASSERT_TRUE(DecodeClientHeader(buffer.data(), buffer.size(), &h));
    EXPECT_EQ(h.length, c.length_field);
    // Index 3 differs from the struct's default of 0, so a forgotten assignment would show.
    EXPECT_EQ(h.index, 3u);
    // A response datagram goes out as these 32 bytes plus 40 of filler.
    EXPECT_EQ(std::count(buffer.begin() + 32, buffer.begin() + kResponseDatagramSize, kFiller), 40);
  }
}

TEST(WireTest, ServerPacketValidation) {
  const uint32_t id = 1000;
  std::vector<uint8_t> packet(40, 0);
  ServerPacketHeader h;
  h.messageId = id;
  h.command = EPacket_ServerStart;
  EncodeServerHeader(h, packet.data());
  ServerPacketHeader out;
  EXPECT_TRUE(ValidateServerPacket(packet.data(), 40, id, false, &out));
  EXPECT_EQ(out.command, 5u);
  // Each refusal changes one thing from the accepted call: the length, the finished flag or the
  // id.
  EXPECT_FALSE(ValidateServerPacket(packet.data(), 39, id, false, &out));
  EXPECT_FALSE(ValidateServerPacket(packet.data(), 40, id, true, &out));  // finished
  EXPECT_FALSE(ValidateServerPacket(packet.data(), 40, id + 1, false, &out));
  EXPECT_TRUE(ValidatePulseDatagram(packet.data(), 40, id, &out));
  EXPECT_FALSE(ValidatePulseDatagram(packet.data(), 40, id - 1, &out));
  // The datagram check has the same 40-byte minimum, although it looks at up to 70 bytes.
  EXPECT_FALSE(ValidatePulseDatagram(packet.data(), 39, id, &out));
  // Record commands need their whole record; other commands do not.
  struct Case {
    // The cases sit on both sides of 40 + 72 = 112 for a record command. RecordFits takes the
    // command and a length but no packet data, so no buffers of these sizes are needed.
    uint32_t command;
    size_t length;
    bool fits;
  } cases[] = {{EPacket_ServerQos, 111, false},    {EPacket_ServerQos, 112, true},
               {EPacket_ServerSummary, 40, false}, {EPacket_ServerSummary, 200, true},
               {EPacket_ServerStart, 40, true},    {EPacket_ServerFinish, 40, true}};
  for (const Case& c : cases) {
    h.command = c.command;
    EXPECT_EQ(RecordFits(h, c.length), c.fits) << c.command << " " << c.length;
  }
}

// The bound is the largest lrand48 value, 2^31 - 1, so the id also stays non-negative when the log
// messages cast it to int.
TEST(WireTest, ClientIdIsNonNegative) { EXPECT_LE(DrawClientId(), 0x7FFFFFFFu); }

// Builds prefix and body in one buffer. A body under 32 bytes has no room for a header, so it is
// plain filler and type is ignored.
std::vector<uint8_t> Framed(uint32_t type, uint32_t length) {
  std::vector<uint8_t> out(4 + length, kFiller);
  PutFrameLength(out.data(), length);
  if (length >= kClientHeaderSize) {
    ClientPacketHeader h;
    h.type = type;
    h.length = length;
    EncodeClientHeader(h, out.data() + 4);
  }
  return out;
}

TEST(WireTest, ScannerFindsFramesAcrossAnySplit) {
  std::vector<uint8_t> stream;
  // Mixes an empty body, one shorter than a header, a large one and one that is exactly a header.
  for (auto part : {Framed(EPacket_ClientHello, 189), Framed(0, 0), Framed(0, 5),
                    Framed(EPacket_ClientData, 128000), Framed(EPacket_ClientStop, 32)})
    stream.insert(stream.end(), part.begin(), part.end());
  // Chunks of 1 and 3 cut the first prefix, 31 is one byte less than a full head, and the last
  // size feeds the stream in one call. The frames must come out the same for each.
  for (size_t chunk : {size_t{1}, size_t{3}, size_t{31}, size_t{4096}, stream.size()}) {
    SCOPED_TRACE(chunk);
    FrameScanner scanner;
    std::vector<FrameScanner::Frame> frames;
    for (size_t at = 0; at < stream.size(); at += chunk)
      ASSERT_TRUE(scanner.Feed(stream.data() + at, std::min(chunk, stream.size() - at), &frames));
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_EQ(frames[0].length, 189u);
    EXPECT_EQ(frames[1].length, 0u);
    EXPECT_EQ(frames[2].headBytes, 5u);
    EXPECT_EQ(frames[3].length, 128000u);
    ClientPacketHeader h;
    // Decoding the last frame shows that the scanner consumed exactly the right number of bytes
    // before it; one byte too many or too few would garble this header.
    ASSERT_TRUE(DecodeClientHeader(frames[4].head, frames[4].headBytes, &h));
    EXPECT_EQ(h.type, EPacket_ClientStop);
  }
}

TEST(WireTest, ScannerRejectsOversizedFrames) {
  FrameScanner scanner;
  std::vector<FrameScanner::Frame> frames;
  // Used only as a 4-byte buffer, whose prefix is overwritten next.
  auto ok = Framed(0, 0);
  PutFrameLength(ok.data(), kMaxFrameLength);  // accepted, waits for its body
  EXPECT_TRUE(scanner.Feed(ok.data(), 4, &frames));
  FrameScanner bad;
  uint8_t prefix[4];
  PutFrameLength(prefix, kMaxFrameLength + 1);
  // 2048001 is the smallest refused length, and the prefix alone is enough to fail.
  EXPECT_FALSE(bad.Feed(prefix, 4, &frames));
  EXPECT_TRUE(bad.failed());
  // Both scanners share this list: the first still waits for its body, and the second failed
  // before reporting a frame.
  EXPECT_TRUE(frames.empty());
}

}  // namespace
