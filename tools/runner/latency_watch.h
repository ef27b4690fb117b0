// The round trips around one engine test: idle handshakes to its server
// before it, handshakes on fresh connections every 250 ms while it runs
// (loaded latency), and the kernel's view of the test's own connections
// read beside them; set into the test's result, per second and overall.
//
// Threads: made, finished and destroyed on the thread that runs the test
// (so that the prober shares its network namespace); the prober is a
// LoadedProbe's own thread.
#ifndef VARNO_TOOLS_RUNNER_LATENCY_WATCH_H_
#define VARNO_TOOLS_RUNNER_LATENCY_WATCH_H_

#include <netinet/in.h>

#include <memory>

#include "tools/runner/latency_probe.h"
#include "tools/runner/run_types.h"

namespace runner {

class LatencyWatch {
 public:
  // Measures the idle latency now, then starts the prober. Nothing is
  // measured for a server that is not a dotted IPv4 address.
  LatencyWatch(const Endpoint& server, Direction direction);
  ~LatencyWatch();
  LatencyWatch(const LatencyWatch&) = delete;
  LatencyWatch& operator=(const LatencyWatch&) = delete;

  // Stops the prober and fills `r`: its idle and loaded latency, and each
  // sample with a wall-clock span its loaded latency, round trip,
  // retransmissions and (uploads) congestion window.
  void Finish(TestResult* r);

 private:
  const Direction direction_;
  bool usable_ = false;
  sockaddr_in address_{};
  LatencyFigures idle_;
  std::unique_ptr<LoadedProbe> probe_;
};

// The figures as the result keeps them.
Latency ToLatency(const LatencyFigures& f);

}  // namespace runner

#endif  // VARNO_TOOLS_RUNNER_LATENCY_WATCH_H_
