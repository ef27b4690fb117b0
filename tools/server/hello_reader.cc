#include "tools/server/hello_reader.h"

namespace server {

HelloReader::State HelloReader::Feed(const uint8_t* data, size_t n) {
  m_in.append(reinterpret_cast<const char*>(data), n);
  m_received += n;
  if (m_need == 0 && m_in.size() >= wire::kFramePrefixSize) {
    const uint32_t length = wire::GetFrameLength(reinterpret_cast<const uint8_t*>(m_in.data()));
    if (length < wire::kHelloSize || length > kMaxHelloFrame) return State::kBad;
    m_need = wire::kFramePrefixSize + length;
  }
  if (m_need == 0 || m_in.size() < m_need) return State::kMore;
  const auto* body = reinterpret_cast<const uint8_t*>(m_in.data()) + wire::kFramePrefixSize;
  const size_t length = m_need - wire::kFramePrefixSize;
  if (!wire::DecodeClientHeader(body, length, &m_header) ||
      m_header.type != wire::EPacket_ClientHello ||
      !engine::TestParams::Decode(body + wire::kClientHeaderSize, length - wire::kClientHeaderSize,
                                  &m_params)) {
    return State::kBad;
  }
  return State::kDone;
}

void HelloReader::Fill(Session* session) const {
  session->hello = m_header;
  session->params = m_params;
  session->pending = m_in.substr(m_need);
}

}  // namespace server
