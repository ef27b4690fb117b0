// Round trips to the measurement server as TCP handshakes: a connect to its
// port takes one round trip (the SYN out, the SYN-ACK back), whatever the
// server speaks above TCP, so any server that accepts a connection can be
// probed. Idle latency is a run of such handshakes before a test; loaded
// latency the same on fresh connections while the test fills the path, so
// that their time grows with the queue the test builds (bufferbloat).
//
// A probe closes its connection without sending anything (an orderly
// close): the server sees a connection that never said hello.
//
// Threads: LoadedProbe runs one thread of its own between Start and Stop
// (or its destructor, which stops and joins it); Samples and Figures may be
// called from any thread. Everything else is a plain function.
#ifndef VARNO_TOOLS_RUNNER_LATENCY_PROBE_H_
#define VARNO_TOOLS_RUNNER_LATENCY_PROBE_H_

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "platform/mutex.h"

namespace runner {

// A set of round trips, milliseconds.
struct LatencyFigures {
  int count = 0;   // handshakes that completed
  int failed = 0;  // refused or timed out
  double medianMs = 0, minMs = 0;
  // The mean change between consecutive round trips.
  double jitterMs = 0;
  // Round trips per minute at the median: the responsiveness figure.
  double rpm = 0;
};

// One handshake with `server`: its time in milliseconds, or -1 when it was
// refused or took longer than `timeout_ms`. `local_port` (when given) gets
// the port it was made from.
double HandshakeMs(const sockaddr_in& server, int timeout_ms, uint16_t* local_port = nullptr);

// The figures of `rtts_ms` in the order they were taken (failed ones are
// given as negative values and counted apart).
LatencyFigures Summarise(const std::vector<double>& rtts_ms);

// `count` handshakes, `gap_ms` apart; given up after two that failed in a
// row (a server that refuses or does not answer has no round trip to give).
LatencyFigures IdleLatency(const sockaddr_in& server, int count, int gap_ms, int timeout_ms);

// Handshakes every `everyMs` on a thread of its own while a test runs.
class LoadedProbe {
 public:
  struct Sample {
    int64_t atMs;  // wall clock when the handshake began
    double rttMs;  // -1: refused or timed out
    uint16_t localPort;
  };
  // The test's own connections to the server, read after each handshake
  // (with `read_states`): every reading that found some, and before the
  // first of those the last reading that found none (`sockets` 0, its
  // round trips -1, nothing retransmitted), the counts' zero.
  struct State {
    int64_t atMs;
    int sockets;
    double rttMs;         // the senders' smoothed round trip, mean over the sockets
    double rcvRttMs;      // the receivers' estimate, mean over the sockets that have one
    int64_t retransmits;  // summed over the sockets
    int64_t cwnd;         // congestion windows, segments, summed over the sockets
  };

  LoadedProbe(const sockaddr_in& server, int every_ms, int timeout_ms, bool read_states = false);
  ~LoadedProbe();
  LoadedProbe(const LoadedProbe&) = delete;
  LoadedProbe& operator=(const LoadedProbe&) = delete;

  void Start() EXCLUDES(mutex_);
  void Stop() EXCLUDES(mutex_);
  std::vector<Sample> Samples() const EXCLUDES(mutex_);
  std::vector<State> States() const EXCLUDES(mutex_);
  // The figures of the handshakes that began in [from_ms, to_ms).
  LatencyFigures Figures(int64_t from_ms, int64_t to_ms) const;

 private:
  void Run() EXCLUDES(mutex_);

  const sockaddr_in server_;
  const int every_ms_, timeout_ms_;
  const bool read_states_;
  mutable ts::Mutex mutex_;
  ts::CondVar wake_;
  std::vector<Sample> samples_ GUARDED_BY(mutex_);
  std::vector<State> states_ GUARDED_BY(mutex_);
  bool stop_ GUARDED_BY(mutex_) = false;
  std::thread thread_;  // Start and Stop only
};

}  // namespace runner

#endif  // VARNO_TOOLS_RUNNER_LATENCY_PROBE_H_
