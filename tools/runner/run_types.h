// What the runner measures and what it keeps of each test.
#ifndef VARNO_TOOLS_RUNNER_RUN_TYPES_H_
#define VARNO_TOOLS_RUNNER_RUN_TYPES_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace runner {

enum class Kind { kTcp, kUdp, kPulse, kMulti, kHttp, kFtp };
enum class Direction { kDown, kUp };

struct Endpoint {
  std::string host;
  int port = 0;
};

// One test as the user asked for it.
struct TestPlan {
  Kind kind = Kind::kTcp;
  Direction direction = Direction::kDown;
  Endpoint server;                // engine tests
  std::vector<Endpoint> servers;  // multi-server tests
  std::string url;                // HTTP, FTP
  int timeSec = 5;
  int nodataSec = 5;
  int connections = 1;
  int64_t bandwidth = 0;  // target rate of UDP and pulse tests, bit/s; 0 = default
  int64_t cap = 0;        // rate cap of HTTP and FTP tests, bit/s; 0 = none
  int packetSize = 0;     // bytes; 0 = the test's default
  int windowKiB = 0;      // socket buffer; 0 = the test's default
  bool viaLauncher = false;
  bool keepUploads = false;  // ftp-up: leave its files on the server
};

// One per-second figure.
struct Sample {
  double elapsedSec = 0;
  double mbps = 0;         // this interval
  double averageMbps = 0;  // since the start
  int64_t totalBytes = 0;
  double lossPercent = -1;  // -1: not measured by this kind
  double jitterMs = -1;
  double delayMs = -1;
  // Where the figure sits on the wall clock, for a reader that sets it
  // against another clock's record (a link's per-packet log): the instant
  // its interval ends (ms since the epoch) and the interval's length (ms),
  // as the record that gave it says. 0 and -1 when the figure has none.
  int64_t reportMs = 0;
  int32_t intervalMs = -1;
  // Round trips over the interval (-1: not measured): the median of the
  // handshakes made to the server during it (loaded latency), the test's
  // own connections' round trip by the kernel (the senders' smoothed one
  // for uploads, the receivers' estimate for downloads), and the segments
  // they retransmitted in it (uploads).
  double loadedMs = -1;
  double rttMs = -1;
  int64_t retransmits = -1;
  // The congestion windows of the test's connections summed, in segments
  // (the kernel's unit), at the interval's last reading (uploads; -1: none).
  int64_t cwnd = -1;
};

// A series of round trips (TCP handshakes to the server), ms; count 0: not
// measured.
struct Latency {
  int count = 0;
  int failed = 0;
  double medianMs = 0, minMs = 0, jitterMs = 0;
  double rpm = 0;  // round trips per minute at the median
};

// One server's share of a multi-server test, as the kernel counted it.
struct ServerFigure {
  Endpoint server;
  int connections = 0;  // most that moved data at once
  int64_t bytes = 0;    // over the measured time
  double mbps = 0;
  // Seconds of the measured time counted, and until the last look at which
  // this server's connections still moved data.
  double spanSec = 0;
  double movingSec = 0;
};

struct TestResult {
  std::string name;  // e.g. "tcp-down"
  TestPlan plan;
  std::vector<Sample> samples;
  bool hasFinal = false;
  double averageMbps = 0;
  int64_t totalBytes = 0;
  double lossPercent = -1;
  double jitterMs = -1;
  double durationSec = 0;
  int64_t finalReportMs = 0;  // the final record's end on the wall clock; 0: none
  std::string error;          // empty when the test ran
  std::string note;           // a remark on how a test that ran was set up
  // Why the figures are not a measurement of what was asked for (lost
  // connections, a server that ended early, ...): each one fails the test.
  std::vector<std::string> notes;
  int connectionsMeasured = -1;  // -1: not counted
  std::vector<ServerFigure> perServer;
  Latency idleLatency;       // before the test
  Latency loadedLatency;     // during its measured time
  int64_t retransmits = -1;  // the test's connections over its measured time (uploads)
};

// The test gave no figure or figures with a note against them.
bool Failed(const TestResult& r);

std::string KindName(Kind kind);
std::string DirectionName(Direction direction);
// "tcp-down", "http", "ftp-up", ...
std::string TestName(const TestPlan& plan);

}  // namespace runner

#endif  // VARNO_TOOLS_RUNNER_RUN_TYPES_H_
