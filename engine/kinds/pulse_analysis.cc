#include "engine/kinds/pulse_analysis.h"

#include <algorithm>
#include <cstdlib>

#include "engine/records/wire.h"
#include "logging/ts_print.h"

namespace tests {
namespace {

// Milliseconds between two times, 0 when `to` is earlier (reordered send
// times), at most the u32 range of the record.
int64_t Span(uint64_t from, uint64_t to) {
  if (to <= from) return 0;
  return static_cast<int64_t>(std::min<uint64_t>(to - from, UINT32_MAX));
}

int32_t Mean(int64_t sum, uint32_t count) {
  return count > 0 ? static_cast<int32_t>(sum / static_cast<int64_t>(count)) : 0;
}

}  // namespace

PulseAnalyzer::PulseAnalyzer(const Config& config) : m_config(config) {}

void PulseAnalyzer::Begin(uint64_t now_ms) {
  m_measureStart = m_lastRecvTime = m_lastSendTime = now_ms;
  m_windowRecvStart = m_windowSendStart = now_ms;
  ResetWindow();
}

PulseAnalyzer::Step PulseAnalyzer::Analyse(const uint8_t* head, size_t head_bytes, size_t length,
                                           int64_t recv_us) {
  Step step;
  wire::ServerPacketHeader h;
  // Never more than the datagram itself nor more than the examined head.
  const size_t usable = std::min({head_bytes, length, kPulseHeadBytes});
  if (usable < wire::kServerHeaderSize) return step;
  if (!wire::ValidatePulseDatagram(head, usable, m_config.clientId, &h)) return step;
  if (h.command == wire::EPacket_PulseStart || h.command == wire::EPacket_PulseEnd) {
    TSPrint(h.command == wire::EPacket_PulseStart ? "EPacket_PulseStart indexSec:%d\n"
                                                  : "EPacket_PulseEnd indexSec:%d\n",
            static_cast<int>(h.indexSec));
    step.report = CloseWindow(&step.record);
    return step;
  }
  if (h.command != wire::EPacket_PulseData) return step;

  const uint64_t send = static_cast<uint64_t>(static_cast<double>(h.sendSec) * 1000.0 +
                                              static_cast<double>(h.sendUsec) / 1000.0);
  const uint64_t recv = static_cast<uint64_t>(std::max<int64_t>(recv_us, 0) / 1000);
  if (h.indexSec != m_indexSec) {
    TSPrint("indexSec: %d\n", static_cast<int>(h.indexSec));
    if (m_indexSec < h.indexSec) step.report = CloseWindow(&step.record);
  }
  if (!m_seenData) {
    m_seenData = true;
    m_measureStart = recv;
    step.first = true;
  }
  // A lower number (a late datagram) counts nothing and leaves the highest
  // number seen, so the datagrams after it are not counted lost again.
  if (h.sequence > m_lastSeq) {
    const uint32_t gap = h.sequence - m_lastSeq;
    if (gap >= 2) {
      m_lostWindow += gap - 1;
      m_lostTotal += gap - 1;
    }
    m_lastSeq = h.sequence;
  }
  const int32_t d = static_cast<int32_t>(static_cast<int64_t>(recv) - static_cast<int64_t>(send));
  if (m_windowOpen) {
    const int64_t j = std::llabs(static_cast<int64_t>(d) - m_prevDelay);
    m_jitterSumWindow += j;
    m_jitterSumTotal += j;
    ++m_jitterCountWindow;
    ++m_jitterCountTotal;
  } else {
    m_windowOpen = true;
    m_windowRecvStart = recv;
    m_windowSendStart = send;
    m_indexSec = h.indexSec;
  }
  m_delaySumWindow += d;
  m_delaySumTotal += d;
  ++m_delayCountWindow;
  ++m_delayCountTotal;
  m_prevDelay = d;
  m_lastRecvTime = recv;
  m_lastSendTime = send;
  m_intervalBytes += length;
  m_totalBytes += length;
  const uint64_t limit = static_cast<uint64_t>(std::max(m_config.timeSeconds, 0)) * 1000;
  step.timeUp = recv >= m_measureStart + limit;
  return step;
}

uint32_t PulseAnalyzer::WindowDuration() const {
  if (!m_windowOpen) return 0;
  return static_cast<uint32_t>(
      std::max(Span(m_windowRecvStart, m_lastRecvTime), Span(m_windowSendStart, m_lastSendTime)));
}

wire::QosRecord PulseAnalyzer::Build(uint32_t duration) const {
  wire::QosRecord r;
  // The windows measure the download direction, also in a test that pulses
  // both ways (`type` 2): the engine reads type 0 as a download record.
  r.type = 0;
  r.reportTime = m_lastRecvTime;
  r.interval.bytes = m_intervalBytes;
  r.interval.durationMs = duration;
  r.interval.delay = Mean(m_delaySumWindow, m_delayCountWindow);
  r.interval.jitter = Mean(m_jitterSumWindow, m_jitterCountWindow);
  r.interval.lost = m_lostWindow;
  r.interval.packets = m_lastSeq;
  r.total.bytes = m_totalBytes;
  r.total.durationMs = static_cast<uint32_t>(std::min<uint64_t>(m_totalDuration, UINT32_MAX));
  r.total.delay = Mean(m_delaySumTotal, m_delayCountTotal);
  r.total.jitter = Mean(m_jitterSumTotal, m_jitterCountTotal);
  r.total.lost = m_lostTotal;
  r.total.packets = m_lastSeq;
  r.packetsize = static_cast<uint32_t>(m_config.packetsize);
  return r;
}

wire::QosRecord PulseAnalyzer::Snapshot() const {
  const uint32_t duration = WindowDuration();
  wire::QosRecord r = Build(duration);
  r.total.durationMs =
      static_cast<uint32_t>(std::min<uint64_t>(m_totalDuration + duration, UINT32_MAX));
  return r;
}

bool PulseAnalyzer::CloseWindow(wire::QosRecord* record) {
  if (m_indexSec == 0) return false;
  const uint32_t duration = WindowDuration();
  m_totalDuration += duration;
  *record = Build(duration);
  const int64_t min_ms = static_cast<int64_t>(std::max(m_config.reportUnits, 0)) * 5;
  const bool report = static_cast<int64_t>(duration) > min_ms;
  const double bits_k = static_cast<double>(m_intervalBytes) * 8 * 0.001;
  const double floor_ms =
      std::max<double>(duration, static_cast<double>(std::max(m_config.reportUnits, 0)) * 10);
  // bClear: the window is reported; costtime: its duration, costtime2/3:
  // its receive and send spans, costtime4: the sum of the windows so far.
  TSPrint(
      "bClear: %d, speed:%.2f, speed2:%.2f, recvsize:%lld, costtime:%d, costtime2:%d, "
      "costtime3:%d, costtime4:%lld, jitter:%d\n",
      report ? 1 : 0, duration > 0 ? bits_k / duration : 0.0,
      floor_ms > 0 ? bits_k / floor_ms : 0.0, static_cast<long long>(m_intervalBytes),
      static_cast<int>(duration),
      m_windowOpen ? static_cast<int>(Span(m_windowRecvStart, m_lastRecvTime)) : 0,
      m_windowOpen ? static_cast<int>(Span(m_windowSendStart, m_lastSendTime)) : 0,
      static_cast<long long>(m_totalDuration), record->interval.jitter);
  ResetWindow();
  return report;
}

void PulseAnalyzer::ResetWindow() {
  m_windowOpen = false;
  m_delaySumWindow = 0;
  m_delayCountWindow = 0;
  m_jitterSumWindow = 0;
  m_jitterCountWindow = 0;
  m_lostWindow = 0;
  m_indexSec = 0;
  m_intervalBytes = 0;
}

}  // namespace tests
