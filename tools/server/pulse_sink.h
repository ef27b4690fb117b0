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
// finish. So a datagram of a later window completes every earlier one (the
// windows follow one another a second apart), and the session learns that
// the client is done from the finish or from a quiet spell (QuietMs).
//
// Threads: OnDatagram runs on the UDP port's receive thread, the rest on
// the session's thread; one mutex guards everything.
#ifndef VARNO_TOOLS_SERVER_PULSE_SINK_H_
#define VARNO_TOOLS_SERVER_PULSE_SINK_H_

#include <netinet/in.h>

#include <cstdint>
#include <map>
#include <mutex>

#include "engine/records/qos_record.h"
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
  bool Address(sockaddr_in* out);
  bool finished();
  Counts counts();
  // Quiet time after which a client whose time is up is taken to be done.
  static constexpr int64_t kDoneQuietMs = 1500;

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
  // The upload record at `now_ms` (type 1): the windows completed since the
  // previous Take and all of them. Starts a new interval.
  wire::QosRecord Take(int64_t now_ms);

 private:
  struct Window {
    int64_t startUs = 0, endUs = 0;           // arrival of start and end; 0 = not seen
    int64_t firstDataUs = 0, lastDataUs = 0;  // arrival of the data datagrams
    uint64_t bytes = 0;
    uint32_t received = 0;
    uint32_t highest = 0;
  };
  struct Sum {
    uint64_t bytes = 0;
    uint64_t ms = 0;
    uint64_t expected = 0;
    uint64_t received = 0;
  };
  void CompleteLocked(const Window& w);
  wire::QosBlock Block(const Sum& s) const;

  const uint32_t client_id_;
  const uint32_t packetsize_;
  std::mutex mutex_;
  Counts counts_;
  sockaddr_in address_{};
  int64_t first_window_ms_ = -1;     // session clock
  int64_t last_window_ms_ = -1;      // session clock
  std::map<uint32_t, Window> open_;  // by window number
  Sum interval_, total_;
};

}  // namespace server

#endif  // VARNO_TOOLS_SERVER_PULSE_SINK_H_
