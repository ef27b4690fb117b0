// Command line of the reference measurement server.
#ifndef VARNO_TOOLS_SERVER_OPTIONS_H_
#define VARNO_TOOLS_SERVER_OPTIONS_H_

#include <cstdint>
#include <string>
#include <vector>

namespace server {

struct ServerOptions {
  std::string listenAddress = "0.0.0.0";
  std::vector<int> ports;   // 0 = any free port (printed at start)
  int64_t rateCapBps = 0;   // per connection and direction, bits per second; 0 = none
  std::string logPath;      // per-second byte counts; "-" = standard error
  std::string summaryPath;  // one JSON line per finished connection
  int graceSeconds = 5;     // served beyond time + nodataflowtimeout of the hello
  int helloTimeoutSeconds = 5;
  int exitAfterSeconds = 0;  // 0 = until SIGINT/SIGTERM
  int sampleMs = 100;        // the summary's samples of every connection
  // Limits for a server open to anyone. A hello asking for more rate or time
  // is lowered to these (and logged); sessions beyond the counts are refused.
  int64_t maxRateBps = 1000000000;        // UDP and pulse send rate of a session
  int maxTimeSeconds = 60;                // `time` and no-data timeout of a hello
  int64_t maxTotalRateBps = 10000000000;  // all sessions together; 0 = no limit
  int maxSessions = 1200;                 // tests served at once; 0 = no limit
  int maxConnections = 1200;              // connections served at once; 0 = no limit
  int maxPerIp = 16;                      // connections of one address; 0 = no limit
  int maxPerPrefix = 64;                  // connections of one /24 or /56; 0 = no limit
  double connectRate = 64;                // new connections a second per prefix; 0 = no limit
  int idleTimeoutSeconds = 5;             // a session that moves nothing this long ends
  int maxPending = 16384;                 // connections waiting for their hello
  int drainSeconds = 5;                   // SIGTERM: running tests may finish this long
  std::string metricsAddress;             // "ADDR:PORT" of the metrics endpoint; "" = none
  std::string shareUdpPort = "auto";      // yes, no, auto
  bool jsonLog = false;                   // --log-format json
  bool debugLog = false;                  // --log-level debug
  // Test faults of the UDP modes.
  int dropEvery = 0;         // leave out every k-th data datagram; 0 = none
  int stopAfterSeconds = 0;  // UDP download: go silent after N s; 0 = never
  bool noStart = false;      // UDP download: never send EPacket_ServerStart
  // UDP download and pulse download end by the server's own count of `time`
  // (the finish or summary arrives before the client's warm-up and time are
  // over), so that the client's path for the server's end is exercised.
  bool endEarly = false;
};

// Whether the UDP ports are shared (SO_REUSEADDR) with an engine on this
// host: --share-udp-port yes or no, or by default (auto) when the listen
// address is a loopback one, whose clients are on this host.
bool SharesUdpPort(const ServerOptions& options);

// Fills `out`; false with a message in `error` on a bad command line.
// `*help` is set when --help was given.
bool ParseOptions(int argc, char** argv, ServerOptions* out, bool* help, std::string* error);
const char* Usage();

}  // namespace server

#endif  // VARNO_TOOLS_SERVER_OPTIONS_H_
