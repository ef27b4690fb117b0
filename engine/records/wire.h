// The protocol between the engine's tests and the measurement server: the
// TCP framing, the client and server packet headers, the message builder and
// the checks applied to server packets. The statistics record is in
// qos_record.h. All integers little-endian and unaligned, encoded byte by
// byte; the only big-endian value is the 4-byte frame length.
//
// TCP framing (every framed message, both directions):
//   u32be length L, then exactly L body bytes; L above 2048000 is an error.
//
// ClientPacketHeader, 32 bytes at the start of every client message:
//    0 u32 clientId    4 u32 reserved (pulse window number)   8 u32 index
//   12 u32 length (whole message)   16 u32 sendSec   20 u32 sendUsec
//   24 u32 type        28 u32 reserved
// ServerPacketHeader, the first 40 bytes of every server packet:
//    0 u32 messageId (= the client's clientId)   4 u32 indexSec
//    8 u32 sequence   12 u32 -   16 u32 sendSec   20 u32 sendUsec
//   24 8 bytes -      32 u32 command             36 u32 -
// Payload from byte 40 (a 72-byte QosRecord for ServerQos/ServerSummary).
#ifndef VARNO_ENGINE_RECORDS_WIRE_H_
#define VARNO_ENGINE_RECORDS_WIRE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/base/framing.h"
#include "engine/records/params.h"
#include "engine/records/qos_record.h"

namespace wire {

using ts::kFramePrefixSize;
using ts::kMaxFrameLength;
constexpr size_t kClientHeaderSize = 32;
constexpr size_t kServerHeaderSize = 40;
// The hello: a client header, then the TestParams record.
constexpr size_t kHelloSize = kClientHeaderSize + engine::kTestParamsSize;  // 189
constexpr size_t kResponseDatagramSize = 72;
constexpr uint8_t kFiller = 0x31;  // '1', the body of data and filler messages

// Client message types and server commands share one number space; the
// pulse start and end values are used in both directions.
enum EPacket : uint32_t {
  EPacket_ClientHello = 1,
  EPacket_ClientData = 2,
  EPacket_ClientStop = 3,
  EPacket_ClientUploadEnd = 4,
  EPacket_ServerStart = 5,
  EPacket_ServerQos = 8,
  EPacket_ServerFinish = 9,
  EPacket_ClientFinish = 9,
  EPacket_ServerSummary = 10,
  EPacket_PulseStart = 11,
  EPacket_PulseData = 12,
  EPacket_ClientPulseData = 13,
  EPacket_PulseEnd = 14,
  EPacket_ClientResponse = 15,
};

struct ClientPacketHeader {
  uint32_t clientId = 0;
  uint32_t reserved4 = 0;
  uint32_t index = 0;
  uint32_t length = 0;
  uint32_t sendSec = 0;
  uint32_t sendUsec = 0;
  uint32_t type = 0;
  uint32_t reserved28 = 0;
};

struct ServerPacketHeader {
  uint32_t messageId = 0;
  uint32_t indexSec = 0;
  uint32_t sequence = 0;
  uint32_t word12 = 0;
  uint32_t sendSec = 0;
  uint32_t sendUsec = 0;
  uint8_t bytes24[8] = {};
  uint32_t command = 0;
  uint32_t word36 = 0;
};

void EncodeClientHeader(const ClientPacketHeader& h, uint8_t* out);
// False when fewer than 32 bytes are given.
bool DecodeClientHeader(const uint8_t* in, size_t length, ClientPacketHeader* out);
void EncodeServerHeader(const ServerPacketHeader& h, uint8_t* out);
// False when fewer than 40 bytes are given.
bool DecodeServerHeader(const uint8_t* in, size_t length, ServerPacketHeader* out);

void PutFrameLength(uint8_t* out, uint32_t length);
uint32_t GetFrameLength(const uint8_t* in);

// Builds the client messages of one test. Thread contract: Build only reads
// the builder, so several threads may share one.
class ClientMessageBuilder {
 public:
  // `params` is the test's encoded TestParams; `packetsize` the size of its
  // data messages (header included).
  ClientMessageBuilder(uint32_t client_id,
                       const std::array<uint8_t, engine::kTestParamsSize>& params,
                       int32_t packetsize);
  // Writes the header (with the current time) into `buffer` and returns the
  // bytes to send: 189 for the hello (header + params), packetsize for data
  // (only the header is written; the rest keeps its filler), 32 for any
  // other type. The header's `length` is 189, packetsize for data and the
  // upload pulse messages, 32 otherwise. `buffer` holds at least 189 bytes,
  // and packetsize for data.
  size_t Build(uint32_t index, uint32_t type, uint8_t* buffer) const;

  uint32_t clientId() const { return client_id_; }

 private:
  uint32_t client_id_;
  std::array<uint8_t, engine::kTestParamsSize> params_;
  int32_t packetsize_;
};

// The test's client id: the generator seeded with the current time in
// seconds, then lrand48() (a non-negative 31-bit value).
uint32_t DrawClientId();

// Checks a server packet from the control connection, in order: a finished
// test or fewer than 40 bytes ("len[%d] too small\n"), then the message id
// ("serverData.messageID: %d, m_ClientID:%d\n"). True with `*out` filled
// when the packet may be dispatched on its command.
bool ValidateServerPacket(const uint8_t* body, size_t length, uint32_t client_id, bool finished,
                          ServerPacketHeader* out);
// A record command (EPacket_ServerQos, EPacket_ServerSummary) shorter than
// its header and 72-byte record is rejected ("len[%d] too small\n") rather
// than read past its end; other commands pass.
bool RecordFits(const ServerPacketHeader& h, size_t length);
// The check of a pulse datagram: the message id only (logged without the
// blank). Examines at most the first 70 bytes.
bool ValidatePulseDatagram(const uint8_t* data, size_t length, uint32_t client_id,
                           ServerPacketHeader* out);

// Splits a byte stream into frames without copying bodies: for each frame
// it reports the announced length and the first bytes of the body (up to
// kClientHeaderSize), so a reader can see every message's header at the
// cost of one step per frame, not per byte. Not thread safe.
class FrameScanner {
 public:
  struct Frame {
    uint32_t length = 0;   // body length
    size_t headBytes = 0;  // valid bytes in head (min(length, 32))
    uint8_t head[kClientHeaderSize] = {};
  };
  // Consumes `n` bytes and appends every completed frame to `frames`.
  // A frame without a body (length 0, or its top bit set) is reported with
  // no head bytes. False once a length of kMaxFrameLength + 1 up to
  // 0x7fffffff was seen (the stream is then out of step and the scanner
  // stays failed).
  bool Feed(const uint8_t* data, size_t n, std::vector<Frame>* frames);
  bool failed() const { return failed_; }

 private:
  uint8_t prefix_[kFramePrefixSize] = {};
  size_t prefix_bytes_ = 0;
  bool in_body_ = false;
  uint32_t remaining_ = 0;
  Frame current_;
  bool failed_ = false;
};

}  // namespace wire

#endif  // VARNO_ENGINE_RECORDS_WIRE_H_
