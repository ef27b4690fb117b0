/*
 * Collects a hello in two stages, the length prefix and then the body it announces, and decodes it
 * once complete.
 */
#include "tools/server/hello_reader.h"

#include <algorithm>
#include <cstring>

namespace server {

HelloReader::State HelloReader::Feed(const uint8_t* data, size_t n) {
  n = std::min(n, wanted());
  memcpy(in_ + have_, data, n);
  have_ += n;
  if (have_ < need_) return State::kMore;
  if (!sized_) {
    const uint32_t length = wire::GetFrameLength(in_);
    // Checked before need_ grows, because need_ bounds what later calls copy into in_.
    if (length < wire::kHelloSize || length > kMaxHelloFrame) return State::kBad;
    sized_ = true;
    need_ = wire::kFramePrefixSize + length;
    // The input was cut to wanted(), so no body byte can have arrived yet.
    return State::kMore;
  }
  const uint8_t* body = in_ + wire::kFramePrefixSize;
  const size_t length = need_ - wire::kFramePrefixSize;
  if (!wire::DecodeClientHeader(body, length, &header_) ||
      header_.type != wire::EPacket_ClientHello ||
      !engine::TestParams::Decode(body + wire::kClientHeaderSize, length - wire::kClientHeaderSize,
                                  &params_)) {
    return State::kBad;
  }
  return State::kDone;
}

void HelloReader::Fill(Session* session) const {
  session->hello = header_;
  session->params = params_;
}

}  // namespace server
