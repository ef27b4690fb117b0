#include "engine/kinds/udp_stream_quality.h"

#include <algorithm>
#include <cstdlib>

#include "engine/records/wire.h"

namespace tests {

void StreamQuality::Add(const uint8_t* datagram, size_t length, int64_t recv_us) {
  wire::ServerPacketHeader h;
  if (datagram == nullptr || !wire::DecodeServerHeader(datagram, length, &h)) return;
  if (h.messageId != m_clientId || h.sequence == 0) return;
  const int64_t seq = h.sequence;
  const int64_t transit_us =
      recv_us - (static_cast<int64_t>(h.sendSec) * 1000000 + static_cast<int64_t>(h.sendUsec));
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_seen) {
    const int64_t change = std::llabs(transit_us - m_prevTransitUs);
    for (Span* s : {&m_interval, &m_total}) {
      s->jitterSumUs += change;
      ++s->jitterCount;
    }
  }
  m_seen = true;
  m_prevTransitUs = transit_us;
  // A number at or below a span's base was expected before that span.
  for (Span* s : {&m_interval, &m_total}) {
    if (seq > s->base) ++s->received;
  }
  m_highest = std::max(m_highest, seq);
}

void StreamQuality::StartSpan() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_interval.Begin(m_highest);
  m_total.Begin(m_highest);
}

bool StreamQuality::stamped() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_seen;
}

void StreamQuality::Span::FillBlock(int64_t highest, wire::QosBlock* block) const {
  const int64_t expected = std::max<int64_t>(highest - base, 0);
  // Duplicates may make more received than expected: no loss then.
  block->lost = static_cast<uint32_t>(std::max<int64_t>(expected - received, 0));
  block->packets = static_cast<uint32_t>(std::min<int64_t>(expected, UINT32_MAX));
  // Rounded to the nearest ms: the field has no finer unit.
  block->jitter =
      jitterCount > 0 ? static_cast<int32_t>((jitterSumUs / jitterCount + 500) / 1000) : 0;
}

void StreamQuality::Fill(wire::QosRecord* record) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_interval.FillBlock(m_highest, &record->interval);
  m_total.FillBlock(m_highest, &record->total);
  m_interval.Begin(m_highest);
}

}  // namespace tests
