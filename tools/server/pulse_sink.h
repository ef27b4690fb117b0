// What a pulse session learns from the client's datagrams: the client's
// address (from its EPacket_ClientResponse datagrams, download directions)
// and the upload pulse windows. Each window is EPacket_PulseStart (window
// number at offset 4), EPacket_ClientPulseData (number j within the window
// in `index`) and EPacket_PulseEnd; its duration runs from the arrival of
// the start to the arrival of the end (from the first to the last data
// datagram when one of them is missing), and the highest j is the number of
// data datagrams expected. The client's EPacket_ClientFinish is accepted in
// the plain layout and in the device's shifted one (the 32-byte header at
// offset 4, so the type sits at offset 28).
//
// On a link narrower than the pulses the tail of every burst is dropped,
// and with it the window's end and, after the last window, the client's
// finish. So a window is complete at its end, at the first datagram of a
// later window, or once it has gone quiet (CompleteQuiet): no datagram of it
// for kWindowQuietMs, or for four times the longest gap between two of its
// datagrams when that is longer (a slow pulse). Waiting for the next window
// instead would hold the figure back a second, into the record of the next
// window. The session learns that the client is done from the finish or
// from a quiet spell (QuietlyDone).
//
// Completed windows wait in order until taken: one at a time (TakeWindow,
// a record per window, so that no record mixes two windows), or all at
// once (Take).
//
// Threads: OnDatagram runs on the UDP port's receive thread, the rest on
// the session's thread; one mutex guards everything.
#ifndef VARNO_TOOLS_SERVER_PULSE_SINK_H_
#define VARNO_TOOLS_SERVER_PULSE_SINK_H_

#include <netinet/in.h>

#include <cstdint>
#include <deque>
#include <map>

#include "engine/records/qos_record.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"
#include "tools/server/udp_port.h"

namespace server {

// True for a finish datagram of `client_id` in either layout.
bool IsPulseFinish(const uint8_t* data, size_t available, uint32_t client_id);

class PulseSink : public DatagramSink {
 public:
  struct Counts {
    int64_t responses = 0;
    int64_t starts = 0;
    int64_t ends = 0;
    int64_t data = 0;  // data datagrams
    uint64_t dataBytes = 0;
    bool finished = false;
  };

  PulseSink(uint32_t client_id, uint32_t packetsize)
      : client_id_(client_id), packetsize_(packetsize) {}

  void OnDatagram(const Datagram& d) override;
  // As OnDatagram, with the session clock's time of the datagram given.
  void OnDatagramAt(const Datagram& d, int64_t now_ms);

  // The client's UDP address once a response arrived.
  bool Address(Endpoint* out);
  bool finished();
  Counts counts();
  // Quiet time after which a client whose time is up is taken to be done.
  static constexpr int64_t kDoneQuietMs = 1500;
  // Quiet time after which a window whose end never came is complete. The
  // datagrams of a window come back to back (a narrow link queues them, it
  // does not space them out), so a quarter of a second without one means
  // the window is over; the next one starts a second after it began.
  static constexpr int64_t kWindowQuietMs = 250;

  // Milliseconds since the last window datagram at `now_ms` (the session's
  // clock, NowMs), or -1 before the first.
  int64_t QuietMs(int64_t now_ms);
  // Whether the client is done though its finish never came: `time_ms` has
  // passed since its first window and no window datagram came for
  // kDoneQuietMs. The client sends a window every second until its time is
  // up, so a quiet spell before that is a slow client, not a lost finish.
  bool QuietlyDone(int64_t now_ms, int64_t time_ms);
  // Completes the windows still open (their ends were lost); for the
  // summary.
  void CompleteOpen();
  // Completes the open windows that have gone quiet by `now_ms` (the
  // session's clock).
  void CompleteQuiet(int64_t now_ms);
  // The upload record at `now_ms` (type 1) of the oldest completed window
  // not yet taken, its total the windows up to it; false when there is none.
  bool TakeWindow(int64_t now_ms, wire::QosRecord* out);
  // The upload record at `now_ms` (type 1): every completed window not yet
  // taken, and all of them.
  wire::QosRecord Take(int64_t now_ms);

 private:
  struct Window {
    int64_t startUs = 0, endUs = 0;           // arrival of start and end; 0 = not seen
    int64_t firstDataUs = 0, lastDataUs = 0;  // arrival of the data datagrams
    int64_t lastMs = -1;                      // session clock of its latest datagram
    int64_t longestGapMs = 0;                 // between two of its datagrams
    uint64_t bytes = 0;
    uint32_t received = 0;
    uint32_t highest = 0;
  };
  struct Sum {
    uint64_t bytes = 0;
    uint64_t ms = 0;
    uint64_t expected = 0;
    uint64_t received = 0;
    void Add(const Sum& o) {
      bytes += o.bytes;
      ms += o.ms;
      expected += o.expected;
      received += o.received;
    }
  };
  // A completed window not yet taken, and the total up to it.
  struct Done {
    Sum window, total;
  };
  void CompleteLocked(const Window& w) REQUIRES(mutex_);
  wire::QosRecord RecordLocked(int64_t now_ms, const Sum& interval, const Sum& total) const
      REQUIRES(mutex_);
  wire::QosBlock Block(const Sum& s) const;

  const uint32_t client_id_;
  const uint32_t packetsize_;
  ts::Mutex mutex_;
  Counts counts_ GUARDED_BY(mutex_);
  Endpoint address_ GUARDED_BY(mutex_);
  int64_t first_window_ms_ GUARDED_BY(mutex_) = -1;     // session clock
  int64_t last_window_ms_ GUARDED_BY(mutex_) = -1;      // session clock
  std::map<uint32_t, Window> open_ GUARDED_BY(mutex_);  // by window number
  std::deque<Done> done_ GUARDED_BY(mutex_);            // oldest first
  Sum total_ GUARDED_BY(mutex_);                        // every completed window
};

}  // namespace server

#endif  // VARNO_TOOLS_SERVER_PULSE_SINK_H_
