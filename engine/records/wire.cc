/*
 * Converts packet headers to and from bytes, builds client messages, checks server packets and
 * cuts a TCP byte stream into frames. RecordFits works on a header that has already been decoded,
 * as ValidateServerPacket does, because it needs the command to know whether a statistics record
 * must follow. Pulse datagrams have their own check, which takes no finished flag. The scanner
 * keeps its position in its members between calls, so one scanner serves one stream and must be
 * fed in stream order.
 */
#include "engine/records/wire.h"

#include <sys/time.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "engine/base/coding.h"
#include "engine/base/socket_util.h"
#include "logging/ts_print.h"

namespace wire {

using namespace coding;

void EncodeClientHeader(const ClientPacketHeader& h, uint8_t* out) {
  PutU32(out + 0, h.clientId);
  PutU32(out + 4, h.reserved4);
  PutU32(out + 8, h.index);
  PutU32(out + 12, h.length);
  PutU32(out + 16, h.sendSec);
  PutU32(out + 20, h.sendUsec);
  PutU32(out + 24, h.type);
  PutU32(out + 28, h.reserved28);
}

bool DecodeClientHeader(const uint8_t* in, size_t length, ClientPacketHeader* h) {
  if (in == nullptr || length < kClientHeaderSize) return false;
  h->clientId = GetU32(in + 0);
  h->reserved4 = GetU32(in + 4);
  h->index = GetU32(in + 8);
  h->length = GetU32(in + 12);
  h->sendSec = GetU32(in + 16);
  h->sendUsec = GetU32(in + 20);
  h->type = GetU32(in + 24);
  h->reserved28 = GetU32(in + 28);
  return true;
}

void EncodeServerHeader(const ServerPacketHeader& h, uint8_t* out) {
  PutU32(out + 0, h.messageId);
  PutU32(out + 4, h.indexSec);
  PutU32(out + 8, h.sequence);
  PutU32(out + 12, h.word12);
  PutU32(out + 16, h.sendSec);
  PutU32(out + 20, h.sendUsec);
  // Copied as raw bytes, so no byte order applies to this field.
  memcpy(out + 24, h.bytes24, sizeof(h.bytes24));
  PutU32(out + 32, h.command);
  PutU32(out + 36, h.word36);
}

bool DecodeServerHeader(const uint8_t* in, size_t length, ServerPacketHeader* h) {
  if (in == nullptr || length < kServerHeaderSize) return false;
  h->messageId = GetU32(in + 0);
  h->indexSec = GetU32(in + 4);
  h->sequence = GetU32(in + 8);
  h->word12 = GetU32(in + 12);
  h->sendSec = GetU32(in + 16);
  h->sendUsec = GetU32(in + 20);
  memcpy(h->bytes24, in + 24, sizeof(h->bytes24));
  h->command = GetU32(in + 32);
  h->word36 = GetU32(in + 36);
  return true;
}

void PutFrameLength(uint8_t* out, uint32_t length) { PutU32BE(out, length); }
uint32_t GetFrameLength(const uint8_t* in) { return GetU32BE(in); }

ClientMessageBuilder::ClientMessageBuilder(
    uint32_t client_id, const std::array<uint8_t, engine::kTestParamsSize>& params,
    int32_t packetsize)
    : client_id_(client_id), params_(params), packetsize_(packetsize) {}

size_t ClientMessageBuilder::Build(uint32_t index, uint32_t type, uint8_t* buffer) const {
  timeval now;
  gettimeofday(&now, nullptr);
  ClientPacketHeader h;
  h.clientId = client_id_;
  h.index = index;
  h.sendSec = static_cast<uint32_t>(now.tv_sec);
  h.sendUsec = static_cast<uint32_t>(now.tv_usec);
  h.type = type;
  // A negative size becomes 0; cast directly, -1 would turn into 4294967295.
  const uint32_t packetsize = static_cast<uint32_t>(std::max<int32_t>(packetsize_, 0));
  size_t size = kClientHeaderSize;
  switch (type) {
    case EPacket_ClientHello:
      h.length = kHelloSize;
      size = kHelloSize;
      // The params fill bytes 32 to 188, right behind the header that is written last.
      memcpy(buffer + kClientHeaderSize, params_.data(), engine::kTestParamsSize);
      break;
    case EPacket_ClientData:
      h.length = packetsize;
      size = packetsize;
      break;
    // These types announce packetsize but keep the 32-byte return value: with 1400, the header
    // says 1400 and the caller is told to send 32.
    case EPacket_PulseStart:
    case EPacket_ClientPulseData:
    case EPacket_PulseEnd: h.length = packetsize; break;
    default: h.length = kClientHeaderSize; break;
  }
  // Must follow the switch, which sets h.length. The two reserved words go out as 0 from the
  // struct's defaults.
  EncodeClientHeader(h, buffer);
  return size;
}

uint32_t DrawClientId() {
  srand48(time(nullptr));
  return static_cast<uint32_t>(lrand48());
}

bool ValidateServerPacket(const uint8_t* body, size_t length, uint32_t client_id, bool finished,
                          ServerPacketHeader* out) {
  // A finished test is refused before decoding, so *out stays untouched; after an id mismatch
  // below, *out is already filled although the result is false.
  if (finished || !DecodeServerHeader(body, length, out)) {
    TSPrint("len[%d] too small\n", static_cast<int>(length));
    return false;
  }
  if (out->messageId != client_id) {
    TSPrint("serverData.messageID: %d, m_ClientID:%d\n", static_cast<int>(out->messageId),
            static_cast<int>(client_id));
    return false;
  }
  return true;
}

bool RecordFits(const ServerPacketHeader& h, size_t length) {
  const bool carries_record = h.command == EPacket_ServerQos || h.command == EPacket_ServerSummary;
  // The limit is 40 + 72 = 112 bytes: 111 is refused, 112 and more pass.
  if (carries_record && length < kServerHeaderSize + kQosRecordSize) {
    TSPrint("len[%d] too small\n", static_cast<int>(length));
    return false;
  }
  return true;
}

bool ValidatePulseDatagram(const uint8_t* data, size_t length, uint32_t client_id,
                           ServerPacketHeader* out) {
  // The cap of 70 still covers the 40 header bytes, so it does not change what is decoded. A short
  // datagram is dropped without a log line.
  if (!DecodeServerHeader(data, std::min<size_t>(length, 70), out)) return false;
  if (out->messageId != client_id) {
    TSPrint("serverData.messageID:%d, m_ClientID:%d\n", static_cast<int>(out->messageId),
            static_cast<int>(client_id));
    return false;
  }
  return true;
}

// Alternates between collecting a prefix and consuming a body. With a 189-byte frame fed in pieces
// of 100, the first piece gives 4 prefix and 96 body bytes; the second completes the body with 93
// and leaves 7 for the next frame.
bool FrameScanner::Feed(const uint8_t* data, size_t n, std::vector<Frame>* frames) {
  while (n > 0 && !failed_) {
    if (!in_body_) {
      size_t take = std::min(n, kFramePrefixSize - prefix_bytes_);
      memcpy(prefix_ + prefix_bytes_, data, take);
      prefix_bytes_ += take;
      data += take;
      n -= take;
      // A prefix cut by the end of the input stays in prefix_, and the next call appends to it.
      if (prefix_bytes_ < kFramePrefixSize) break;
      prefix_bytes_ = 0;
      current_ = Frame();
      current_.length = GetFrameLength(prefix_);
      // Empty, or a top-bit (negative) length: a frame without a body.
      if (!ts::FrameHasBody(current_.length)) {
        frames->push_back(current_);
        // in_body_ is still false, so the next bytes are read as a new prefix.
        continue;
      }
      if (current_.length > kMaxFrameLength) {
        failed_ = true;
        break;
      }
      remaining_ = current_.length;
      in_body_ = true;
    }
    // Copy what is still missing of the head, skip the rest of the body.
    size_t want_head = std::min<size_t>(current_.length, kClientHeaderSize);
    if (current_.headBytes < want_head) {
      // Neither data nor n moves here: head bytes are part of the body, and the skip below counts
      // them. Advancing here too would consume them twice.
      size_t take = std::min(n, want_head - current_.headBytes);
      memcpy(current_.head + current_.headBytes, data, take);
      current_.headBytes += take;
    }
    size_t skip = std::min<size_t>(n, remaining_);
    data += skip;
    n -= skip;
    remaining_ -= static_cast<uint32_t>(skip);
    // If the input ended with the prefix, remaining_ is still above 0 here, so the frame waits for
    // its body and is reported only once complete.
    if (remaining_ == 0) {
      frames->push_back(current_);
      in_body_ = false;
    }
  }
  return !failed_;
}

}  // namespace wire
