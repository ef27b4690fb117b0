/*
 * Keeps two sets of sums over the data datagrams, one for the open window and one for the whole
 * test. Analyse updates both and decides when a window ends; CloseWindow then adds its duration to
 * the total, builds the record and clears the window's sums. Snapshot builds a record the same way
 * but changes no state. Begin comes before the first datagram, since it supplies the times used
 * until data arrives.
 */
#include "engine/kinds/pulse_analysis.h"

#include <algorithm>
#include <cstdlib>

#include "engine/records/wire.h"
#include "logging/ts_print.h"

namespace kinds {
namespace {

// Milliseconds between two times, 0 when `to` is earlier (reordered send
// times), at most the u32 range of the record.
int64_t Span(uint64_t from, uint64_t to) {
  // Compared before subtracting, because the unsigned difference would wrap to a huge span.
  if (to <= from) return 0;
  return static_cast<int64_t>(std::min<uint64_t>(to - from, UINT32_MAX));
}

// Division rounds toward zero: delays 20, 25 and 22 give 67 / 3 = 22. No samples give 0.
int32_t Mean(int64_t sum, uint32_t count) {
  return count > 0 ? static_cast<int32_t>(sum / static_cast<int64_t>(count)) : 0;
}

}  // namespace

PulseAnalyzer::PulseAnalyzer(const Config& config) : config_(config) {}

// Sets the times and clears the window, but keeps the totals, the highest sequence number and
// seen_data_, so a new test needs a new analyzer.
void PulseAnalyzer::Begin(uint64_t now_ms) {
  measure_start_ = last_recv_time_ = last_send_time_ = now_ms;
  window_recv_start_ = window_send_start_ = now_ms;
  ResetWindow();
}

PulseAnalyzer::Step PulseAnalyzer::Analyse(const uint8_t* head, size_t head_bytes, size_t length,
                                           int64_t recv_us) {
  Step step;
  wire::ServerPacketHeader h;
  // Never more than the datagram itself nor more than the examined head.
  const size_t usable = std::min({head_bytes, length, kPulseHeadBytes});
  if (usable < wire::kServerHeaderSize) return step;
  if (!wire::ValidatePulseDatagram(head, usable, config_.clientId, &h)) return step;
  if (h.command == wire::EPacket_PulseStart || h.command == wire::EPacket_PulseEnd) {
    TSPrint(h.command == wire::EPacket_PulseStart ? "EPacket_PulseStart indexSec:%d\n"
                                                  : "EPacket_PulseEnd indexSec:%d\n",
            static_cast<int>(h.indexSec));
    // A start closes too, in case the previous end was lost. After an end that arrived, index_sec_
    // is 0 and this does nothing.
    step.report = CloseWindow(&step.record);
    return step;
  }
  if (h.command != wire::EPacket_PulseData) return step;

  // Widened before multiplying, as epoch seconds times 1000 exceed 32 bits. The fraction of a
  // millisecond is cut off.
  const uint64_t send = static_cast<uint64_t>(static_cast<double>(h.sendSec) * 1000.0 +
                                              static_cast<double>(h.sendUsec) / 1000.0);
  const uint64_t recv = static_cast<uint64_t>(std::max<int64_t>(recv_us, 0) / 1000);
  if (h.indexSec != index_sec_) {
    TSPrint("indexSec: %d\n", static_cast<int>(h.indexSec));
    // Must run before the sums below change, so that this datagram counts in the new window. One
    // from an earlier window closes nothing and is added to the open window.
    if (index_sec_ < h.indexSec) step.report = CloseWindow(&step.record);
  }
  if (!seen_data_) {
    seen_data_ = true;
    measure_start_ = recv;
    step.first = true;
  }
  // A lower number (a late datagram) counts nothing and leaves the highest
  // number seen, so the datagrams after it are not counted lost again.
  if (h.sequence > last_seq_) {
    // last_seq_ starts at 0, so a first number of 5 counts 4 lost; a following 9 has gap 4 and
    // adds 3.
    const uint32_t gap = h.sequence - last_seq_;
    if (gap >= 2) {
      lost_window_ += gap - 1;
      lost_total_ += gap - 1;
    }
    last_seq_ = h.sequence;
  }
  // Signed, because a sender's clock ahead of ours makes the delay negative.
  const int32_t d = static_cast<int32_t>(static_cast<int64_t>(recv) - static_cast<int64_t>(send));
  if (window_open_) {
    // prev_delay_ survives a window change; window_open_ keeps it from being compared across
    // windows.
    const int64_t j = std::llabs(static_cast<int64_t>(d) - prev_delay_);
    jitter_sum_window_ += j;
    jitter_sum_total_ += j;
    ++jitter_count_window_;
    ++jitter_count_total_;
  } else {
    window_open_ = true;
    window_recv_start_ = recv;
    window_send_start_ = send;
    index_sec_ = h.indexSec;
  }
  delay_sum_window_ += d;
  delay_sum_total_ += d;
  ++delay_count_window_;
  ++delay_count_total_;
  prev_delay_ = d;
  last_recv_time_ = recv;
  last_send_time_ = send;
  interval_bytes_ += length;
  total_bytes_ += length;
  // Counted from the first data datagram, not from Begin: with 1 second and a first arrival at
  // 5000 ms, timeUp holds from 6000 ms.
  const uint64_t limit = static_cast<uint64_t>(std::max(config_.timeSeconds, 0)) * 1000;
  step.timeUp = recv >= measure_start_ + limit;
  return step;
}

uint32_t PulseAnalyzer::WindowDuration() const {
  if (!window_open_) return 0;
  return static_cast<uint32_t>(std::max(Span(window_recv_start_, last_recv_time_),
                                        Span(window_send_start_, last_send_time_)));
}

wire::QosRecord PulseAnalyzer::Build(uint32_t duration) const {
  wire::QosRecord r;
  // The windows measure the download direction, also in a test that pulses
  // both ways (`type` 2): the engine reads type 0 as a download record.
  r.type = 0;
  r.reportTime = last_recv_time_;
  r.interval.bytes = interval_bytes_;
  r.interval.durationMs = duration;
  r.interval.delay = Mean(delay_sum_window_, delay_count_window_);
  r.interval.jitter = Mean(jitter_sum_window_, jitter_count_window_);
  r.interval.lost = lost_window_;
  // The highest sequence number of the test, not a count of arrivals, here and in the total: 1, 5,
  // 6 give 6 packets with 3 lost.
  r.interval.packets = last_seq_;
  r.total.bytes = total_bytes_;
  r.total.durationMs = static_cast<uint32_t>(std::min<uint64_t>(total_duration_, UINT32_MAX));
  r.total.delay = Mean(delay_sum_total_, delay_count_total_);
  r.total.jitter = Mean(jitter_sum_total_, jitter_count_total_);
  r.total.lost = lost_total_;
  r.total.packets = last_seq_;
  r.packetsize = static_cast<uint32_t>(config_.packetsize);
  return r;
}

wire::QosRecord PulseAnalyzer::Snapshot() const {
  const uint32_t duration = WindowDuration();
  wire::QosRecord r = Build(duration);
  // Build knows only the closed windows' sum, so the open window is added here: 140 ms closed and
  // 1 ms open give 141.
  r.total.durationMs =
      static_cast<uint32_t>(std::min<uint64_t>(total_duration_ + duration, UINT32_MAX));
  return r;
}

bool PulseAnalyzer::CloseWindow(wire::QosRecord* record) {
  // 0 means there is no window to close; the record is left untouched.
  if (index_sec_ == 0) return false;
  const uint32_t duration = WindowDuration();
  // Added before Build, which copies the sum into the record. Windows too short to report count
  // here as well.
  total_duration_ += duration;
  *record = Build(duration);
  // With reportUnits 10 the limit is 50 ms: a window of 50 ms is not reported, one of 51 ms is.
  const int64_t min_ms = static_cast<int64_t>(std::max(config_.reportUnits, 0)) * 5;
  const bool report = static_cast<int64_t>(duration) > min_ms;
  // Kilobits per millisecond equal Mbit/s. For 3750 bytes in 62 ms, speed is 30 / 62 = 0.48;
  // speed2 divides by at least reportUnits * 10 ms, here 30 / 100 = 0.30.
  const double bits_k = static_cast<double>(interval_bytes_) * 8 * 0.001;
  const double floor_ms =
      std::max<double>(duration, static_cast<double>(std::max(config_.reportUnits, 0)) * 10);
  // bClear: the window is reported; costtime: its duration, costtime2/3:
  // its receive and send spans, costtime4: the sum of the windows so far.
  TSPrint(
      "bClear: %d, speed:%.2f, speed2:%.2f, recvsize:%lld, costtime:%d, costtime2:%d, "
      "costtime3:%d, costtime4:%lld, jitter:%d\n",
      report ? 1 : 0, duration > 0 ? bits_k / duration : 0.0,
      floor_ms > 0 ? bits_k / floor_ms : 0.0, static_cast<long long>(interval_bytes_),
      static_cast<int>(duration),
      window_open_ ? static_cast<int>(Span(window_recv_start_, last_recv_time_)) : 0,
      window_open_ ? static_cast<int>(Span(window_send_start_, last_send_time_)) : 0,
      static_cast<long long>(total_duration_), record->interval.jitter);
  // Comes after the log line, which still reads the window's fields.
  ResetWindow();
  return report;
}

// Leaves last_seq_ alone, so a gap that spans two windows is still counted as lost.
void PulseAnalyzer::ResetWindow() {
  window_open_ = false;
  delay_sum_window_ = 0;
  delay_count_window_ = 0;
  jitter_sum_window_ = 0;
  jitter_count_window_ = 0;
  lost_window_ = 0;
  index_sec_ = 0;
  interval_bytes_ = 0;
}

}  // namespace kinds
