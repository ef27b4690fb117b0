#include "tools/server/pulse_sink.h"

#include <algorithm>

#include "engine/base/coding.h"
#include "engine/records/wire.h"

namespace server {
namespace {

// Open windows kept at most; older ones (their end lost) are completed.
constexpr size_t kMaxOpenWindows = 4;

}  // namespace

bool IsPulseFinish(const uint8_t* data, size_t available, uint32_t client_id) {
  if (available >= wire::kClientHeaderSize &&
      coding::GetU32(data + 24) == wire::EPacket_ClientFinish &&
      coding::GetU32(data + 12) == wire::kClientHeaderSize) {
    return true;
  }
  // Shifted: clientId at 4, length at 16, type at 28.
  return available >= wire::kClientHeaderSize + 4 && coding::GetU32(data + 4) == client_id &&
         coding::GetU32(data + 16) == wire::kClientHeaderSize &&
         coding::GetU32(data + 28) == wire::EPacket_ClientFinish;
}

void PulseSink::OnDatagram(const Datagram& d) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const uint32_t type = d.header.type;
  const uint32_t number = d.header.reserved4;
  if (type == wire::EPacket_ClientResponse) {
    if (m_counts.responses++ == 0) m_address = d.from;
    return;
  }
  if (IsPulseFinish(d.data, d.available, m_clientId)) {
    m_counts.finished = true;
    return;
  }
  if (type != wire::EPacket_PulseStart && type != wire::EPacket_ClientPulseData &&
      type != wire::EPacket_PulseEnd) {
    return;
  }
  if (m_open.find(number) == m_open.end() && m_open.size() >= kMaxOpenWindows) {
    CompleteLocked(m_open.begin()->second);
    m_open.erase(m_open.begin());
  }
  Window& w = m_open[number];
  if (type == wire::EPacket_PulseStart) {
    ++m_counts.starts;
    w.startUs = d.arrivalUs;
  } else if (type == wire::EPacket_ClientPulseData) {
    ++m_counts.data;
    m_counts.dataBytes += d.length;
    if (w.firstDataUs == 0) w.firstDataUs = d.arrivalUs;
    w.lastDataUs = d.arrivalUs;
    w.bytes += d.length;
    ++w.received;
    w.highest = std::max(w.highest, d.header.index);
  } else {
    ++m_counts.ends;
    w.endUs = d.arrivalUs;
    CompleteLocked(w);
    m_open.erase(number);
  }
}

void PulseSink::CompleteLocked(const Window& w) {
  int64_t span_us = 0;
  if (w.startUs > 0 && w.endUs > 0) {
    span_us = w.endUs - w.startUs;
  } else if (w.received > 0) {
    span_us = w.lastDataUs - w.firstDataUs;
  }
  const uint64_t expected = std::max<uint64_t>(w.highest, w.received);
  for (Sum* s : {&m_interval, &m_total}) {
    s->bytes += w.bytes;
    s->ms += static_cast<uint64_t>(std::max<int64_t>(span_us, 0) / 1000);
    s->expected += expected;
    s->received += w.received;
  }
}

bool PulseSink::Address(sockaddr_in* out) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_counts.responses > 0) *out = m_address;
  return m_counts.responses > 0;
}

bool PulseSink::finished() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_counts.finished;
}

PulseSink::Counts PulseSink::counts() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_counts;
}

wire::QosBlock PulseSink::Block(const Sum& s) const {
  wire::QosBlock b;
  b.bytes = s.bytes;
  b.durationMs = static_cast<uint32_t>(std::min<uint64_t>(s.ms, UINT32_MAX));
  b.packets = static_cast<uint32_t>(s.expected);
  b.lost = static_cast<uint32_t>(s.expected - s.received);
  return b;
}

wire::QosRecord PulseSink::Take(int64_t now_ms) {
  std::lock_guard<std::mutex> lock(m_mutex);
  wire::QosRecord r;
  r.type = 1;
  r.reportTime = static_cast<uint64_t>(now_ms);
  r.interval = Block(m_interval);
  r.total = Block(m_total);
  r.packetsize = m_packetsize;
  m_interval = Sum();
  return r;
}

}  // namespace server
