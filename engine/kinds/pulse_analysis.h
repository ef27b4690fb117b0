// The download side of the pulse test: the analysis of the server's pulse
// datagrams, one at a time in arrival order, and the window records built
// from it. The server sends each pulse window as EPacket_PulseStart, a run
// of EPacket_PulseData datagrams and EPacket_PulseEnd; every datagram
// carries its window number (`indexSec`), a sequence number counting the
// data datagrams of the test from 1, and its send time.
//
// A window opens with its first data datagram and closes on a start or end
// datagram, or when a datagram of a later window arrives. Its duration is
// the larger of the receive span and the send span of its data datagrams;
// windows of at most reportUnits * 5 ms are logged but not reported.
//
// Per datagram: delay d = receive ms - send ms; jitter = |d - previous d|
// within a window (the first datagram of a window has none); loss = gaps in
// the sequence numbers.
//
// Not thread safe: the owner serialises every call (the pulse test holds
// its mutex around them). Pure computation apart from the log lines, so
// scripted datagram sequences can drive it.
#ifndef VARNO_ENGINE_KINDS_PULSE_ANALYSIS_H_
#define VARNO_ENGINE_KINDS_PULSE_ANALYSIS_H_

#include <cstddef>
#include <cstdint>

#include "engine/records/qos_record.h"

namespace kinds {

// Bytes of a pulse datagram that the analysis examines; the rest only
// counts towards the received bytes.
constexpr size_t kPulseHeadBytes = 70;

class PulseAnalyzer {
 public:
  struct Config {
    uint32_t clientId = 0;
    int32_t packetsize = 0;    // goes into every record
    int32_t reportUnits = 10;  // units of 10 ms
    int32_t timeSeconds = 0;   // the test time
  };

  // What one datagram led to.
  struct Step {
    bool first = false;      // the first data datagram of the test (event 102)
    bool report = false;     // `record` is a window to report
    wire::QosRecord record;  // valid with `report`
    bool timeUp = false;     // `timeSeconds` have passed since the first datagram
  };

  explicit PulseAnalyzer(const Config& config);

  // Starts the clock: measureStart and the latest receive time become `now_ms`
  // until the first datagram arrives.
  void Begin(uint64_t now_ms);

  // One datagram: its first `head_bytes` bytes (at most kPulseHeadBytes are
  // read), its full `length`, and its receive time in microseconds since
  // the epoch. Datagrams shorter than the 40-byte server header, with
  // another client's id, or with other commands than 11, 12 and 14 change
  // nothing.
  Step Analyse(const uint8_t* head, size_t head_bytes, size_t length, int64_t recv_us);

  // The record "as for a window" without closing it: the current window's
  // figures and the totals (for the finish and the status events).
  wire::QosRecord Snapshot() const;

  // Closes the current window as an end datagram would (nothing while
  // indexSec is 0); true with `*record` when it is long enough to report.
  // The test's end closes the last window so: its end datagram may be lost
  // or still on its way.
  bool CloseWindow(wire::QosRecord* record);

  uint64_t lastRecvTime() const { return last_recv_time_; }
  uint64_t measureStart() const { return measure_start_; }
  bool seenData() const { return seen_data_; }

 private:
  // The record of the current window; `duration` its length in ms.
  wire::QosRecord Build(uint32_t duration) const;
  uint32_t WindowDuration() const;
  void ResetWindow();

  const Config config_;
  bool seen_data_ = false;

  uint32_t index_sec_ = 0;
  bool window_open_ = false;
  uint64_t window_recv_start_ = 0, window_send_start_ = 0;  // ms
  uint64_t last_recv_time_ = 0, last_send_time_ = 0;        // ms
  uint32_t last_seq_ = 0;
  uint32_t lost_window_ = 0, lost_total_ = 0;
  int64_t delay_sum_window_ = 0, delay_sum_total_ = 0;
  uint32_t delay_count_window_ = 0, delay_count_total_ = 0;
  int64_t jitter_sum_window_ = 0, jitter_sum_total_ = 0;
  uint32_t jitter_count_window_ = 0, jitter_count_total_ = 0;
  int32_t prev_delay_ = 0;
  uint64_t interval_bytes_ = 0, total_bytes_ = 0;
  uint64_t total_duration_ = 0;  // ms, the sum of the closed windows
  uint64_t measure_start_ = 0;   // ms
};

}  // namespace kinds

#endif  // VARNO_ENGINE_KINDS_PULSE_ANALYSIS_H_
