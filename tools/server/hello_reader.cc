/*
 * Gathers a connection's bytes over repeated Feed calls until one length-prefixed frame is whole,
 * then decodes it as a client header followed by test parameters. Fill is for use after kDone
 * only, since it cuts the buffer at need_.
 */
#include "tools/server/hello_reader.h"

namespace server {

HelloReader::State HelloReader::Feed(const uint8_t* data, size_t n) {
  in_.append(reinterpret_cast<const char*>(data), n);
  received_ += n;
  if (need_ == 0 && in_.size() >= wire::kFramePrefixSize) {
    const uint32_t length = wire::GetFrameLength(reinterpret_cast<const uint8_t*>(in_.data()));
    if (length < wire::kHelloSize || length > kMaxHelloFrame) return State::kBad;
    need_ = wire::kFramePrefixSize + length;
  }
  if (need_ == 0 || in_.size() < need_) return State::kMore;
  const auto* body = reinterpret_cast<const uint8_t*>(in_.data()) + wire::kFramePrefixSize;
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
  // need_ covers prefix and body, so whatever the last read brought beyond them is handed on; an
  // exact fit gives an empty string.
  session->pending = in_.substr(need_);
}

}  // namespace server
