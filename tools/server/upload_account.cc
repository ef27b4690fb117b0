#include "tools/server/upload_account.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace server {

UploadAccount::UploadAccount(int64_t start_ms, uint32_t type, uint32_t packetsize)
    : m_startMs(start_ms), m_type(type), m_packetsize(packetsize), m_markMs(start_ms) {}

void UploadAccount::Add(uint32_t index, uint64_t length, int64_t send_us, int64_t arrival_us) {
  m_interval.bytes += length;
  m_interval.received += 1;
  m_total.bytes += length;
  m_total.received += 1;
  if (!m_any) {
    m_any = true;
    m_firstIndex = index;
  }
  m_highest = std::max(m_highest, index);
  m_lastArrivalMs = std::max(m_lastArrivalMs, arrival_us / 1000);
  const int64_t transit = arrival_us - send_us;
  if (m_haveTransit) {
    double d = std::fabs(static_cast<double>(transit - m_lastTransitUs));
    m_jitterUs += (d - m_jitterUs) / 16.0;
  }
  m_haveTransit = true;
  m_lastTransitUs = transit;
}

wire::QosBlock UploadAccount::Block(const Span& span, uint64_t expected, int64_t from_ms,
                                    int64_t to_ms) const {
  wire::QosBlock b;
  b.bytes = span.bytes;
  b.durationMs = static_cast<uint32_t>(std::max<int64_t>(to_ms - from_ms, 0));
  // Duplicates or reordering across a report can bring more datagrams
  // than the index span; then nothing counts as lost.
  uint64_t packets = std::max(expected, span.received);
  b.packets = static_cast<uint32_t>(packets);
  b.lost = static_cast<uint32_t>(packets - span.received);
  b.jitter = static_cast<int32_t>(std::lround(m_jitterUs / 1000.0));
  return b;
}

wire::QosRecord UploadAccount::Take(int64_t now_ms) {
  wire::QosRecord r;
  r.type = m_type;
  r.reportTime = static_cast<uint64_t>(now_ms);
  r.interval = Block(m_interval, m_highest - m_highestAtMark, m_markMs, now_ms);
  r.total = Block(m_total, m_highest, m_startMs, now_ms);
  r.packetsize = m_packetsize;
  m_interval = Span();
  m_markMs = now_ms;
  m_highestAtMark = m_highest;
  return r;
}

wire::QosRecord UploadAccount::TakeFinal(int64_t now_ms) {
  // Ends at the last arrival, but never before the previous record: the
  // intervals must add up to the total.
  return Take(m_any ? std::max(std::min(now_ms, m_lastArrivalMs), m_markMs) : now_ms);
}

std::string FormatBlock(const wire::QosBlock& b) {
  char text[160];
  snprintf(text, sizeof(text), "bytes=%llu ms=%u packets=%u lost=%u jitter=%d",
           static_cast<unsigned long long>(b.bytes), b.durationMs, b.packets, b.lost, b.jitter);
  return text;
}

}  // namespace server
