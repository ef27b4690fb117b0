/*
 * Turns the command line into ServerOptions, supplies the help text and decides whether the UDP
 * port is shared. ParseOptions walks the arguments once from left to right and writes each value
 * straight into the caller's struct, so an option that is not given keeps what the struct already
 * held. A repeated option replaces the earlier value, except for the port, which is added to a
 * list. The first error ends the walk, with the fields set so far left changed. SharesUdpPort is
 * meant for the finished struct, as it combines two options.
 */
#include "tools/server/options.h"

#include <cerrno>
#include <cstdlib>

#include "tools/common/rate.h"

namespace server {
namespace {

// Both bounds are inclusive and are ints, so a value that passes them fits the cast. `out` is
// written only on success, so a bad value leaves the field as it was.
bool ParseInt(const std::string& text, int min, int max, int* out) {
  // strtol would read an empty text as 0 with `end` on the terminator, which the check below would
  // accept.
  if (text.empty()) return false;
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old error would look
  // like a new one.
  errno = 0;
  long v = strtol(text.c_str(), &end, 10);
  // "12x" stops at the x and fails, "70000" fails a maximum of 65535, and a number too long for a
  // long fails through errno.
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  *out = static_cast<int>(v);
  return true;
}

}  // namespace

bool SharesUdpPort(const ServerOptions& options) {
  if (options.shareUdpPort != "auto") return options.shareUdpPort == "yes";
  return options.listenAddress.rfind("127.", 0) == 0 || options.listenAddress == "::1";
}

// A string literal, so the caller must not free it. The defaults and meanings quoted in it are
// plain text: a change to a default or to an option in ParseOptions has to be repeated here by
// hand. main handles --version itself before parsing, so ParseOptions has no branch for it.
const char* Usage() {
  return "Usage: varno-server [options]\n"
         "Reference measurement server for the engine's tests. Reads the hello of\n"
         "every connection and serves it by its test parameters: TCP download streams\n"
         "raw bytes until the client's stop message, the peer closing, or time +\n"
         "no-data timeout + grace; TCP upload reads and counts the client's frames.\n"
         "UDP tests use the UDP port of the same number on the listen address (an\n"
         "engine on the same host binds that port number on every address: listen on\n"
         "127.0.0.2 then). UDP upload counts the client's datagrams and reports\n"
         "loss, jitter and bytes every second on the control connection; UDP\n"
         "download streams datagrams at the hello's rate (10 Mbit/s when it is 0)\n"
         "for its time.\n"
         "\n"
         "  -a, --listen ADDR       IPv4 or IPv6 address to listen on (default 0.0.0.0;\n"
         "                          :: for both families)\n"
         "  -p, --port PORT         TCP port; repeat to listen on several (0 = a free\n"
         "                          port); each prints \"listening ADDR:PORT\" on stdout\n"
         "      --rate-cap RATE     per-connection cap in bit/s, suffix k, M or G\n"
         "      --log PATH          per-second byte counts of every connection\n"
         "                          (\"-\" = standard error)\n"
         "      --summary PATH      append one JSON line per finished connection\n"
         "      --grace SECS        serve a download this long past time + no-data\n"
         "                          timeout of its hello (default 5)\n"
         "      --hello-timeout S   drop a connection without hello after S (default 5)\n"
         "      --drop-every K      UDP: leave out every K-th data datagram (loss)\n"
         "      --stop-after SECS   UDP download: stop sending after SECS, no finish\n"
         "      --no-start          UDP download: never send the start command\n"
         "      --end-early         UDP and pulse download: finish after the hello's\n"
         "                          time by the server's count (before the client's\n"
         "                          own end), as a test of the client's finish path\n"
         "      --share-udp-port W  yes: let an engine on this host bind the UDP port\n"
         "                          number too (SO_REUSEADDR; then any local user\n"
         "                          can); no: the port is the server's alone; auto\n"
         "                          (default): yes on a loopback listen address only\n"
         "      --exit-after SECS   stop by itself after SECS (default: run until\n"
         "                          SIGINT or SIGTERM)\n"
         "      --sample-ms MS      the summary's byte counts of every connection\n"
         "                          every MS milliseconds (default 100)\n"
         "\n"
         "Limits (a hello asking for more rate or time is lowered, not refused):\n"
         "      --max-rate RATE     UDP and pulse send rate of a session, and the TCP\n"
         "                          download's cap unless --rate-cap is given\n"
         "                          (default 1G)\n"
         "      --max-total-rate R  what all sessions together send at most, shared\n"
         "                          as they ask (default 10G; 0 = no limit); set it\n"
         "                          to what the server's link should carry\n"
         "      --max-time SECS     time and no-data timeout of a test (default 60)\n"
         "      --max-sessions N    tests served at once (the connections of one client\n"
         "                          id from one address are one test), more are\n"
         "                          refused (default 1200; 0 = no limit)\n"
         "      --max-connections N connections served at once (default 1200; 0 = no\n"
         "                          limit)\n"
         "      --max-per-ip N      connections from one address, served or waiting\n"
         "                          for their hello (default 16; 0 = no limit)\n"
         "      --max-per-prefix N  connections from one /24 (IPv4) or /56 (IPv6)\n"
         "                          (default 64; 0 = no limit)\n"
         "      --connect-rate N    new connections a second from one prefix, twice\n"
         "                          that at once (default 64; 0 = no limit)\n"
         "      --idle-timeout S    end a session that moves no data for S seconds\n"
         "                          (default 5)\n"
         "      --max-pending N     connections waiting for their hello; the oldest\n"
         "                          is closed for a new one (default 16384)\n"
         "      --drain SECS        on SIGTERM accept nothing new and let running\n"
         "                          tests end, at most SECS (default 5); SIGINT or a\n"
         "                          second signal stops at once\n"
         "\n"
         "Operations:\n"
         "      --metrics [ADDR:]PORT  metrics in the Prometheus text format over HTTP\n"
         "                          (ADDR default 127.0.0.1: loopback only)\n"
         "      --log-format F      text (default) or json: one JSON object per line\n"
         "      --log-level L       info (default) or debug: also a line for every\n"
         "                          pulse window and record, and for every probe\n"
         "                          (a connection closed before its first byte)\n"
         "  -h, --help              show this text\n"
         "      --version           show the version\n";
}

// True with *help set means parsing stopped early: later arguments were not looked at and the port
// list may be empty, so the caller must test *help before using the options.
bool ParseOptions(int argc, char** argv, ServerOptions* out, bool* help, std::string* error) {
  *help = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Help counts only where an option name is expected; in "--log -h" the -h is taken as the
    // path. A bad option standing before it still fails first.
    if (arg == "-h" || arg == "--help") {
      *help = true;
      return true;
    }
    // The options without a value are handled before the value check; otherwise they would fail as
    // the last argument and swallow the next one elsewhere.
    if (arg == "--no-start") {
      out->noStart = true;
      continue;
    }
    if (arg == "--end-early") {
      out->endEarly = true;
      continue;
    }
    // The name has not been compared with the valued options yet, so a misspelt last argument ends
    // here too, hence the wording of the message.
    if (i + 1 >= argc) {
      *error = "option " + arg + " needs a value (or is unknown)";
      return false;
    }
    // Steps onto the value, and the loop's own increment then steps past it: with "-p 5001
    // --no-start", i goes from 1 to 2 here and to 3 for the next option. The value is a separate
    // argument, so "--port=5001" is not split.
    std::string value = argv[++i];
    bool ok = true;
    if (arg == "-a" || arg == "--listen") {
      out->listenAddress = value;
    } else if (arg == "-p" || arg == "--port") {
      int port = 0;
      ok = ParseInt(value, 0, 65535, &port);
      // Appended, so "-p 5001 -p 5002" yields two ports in that order.
      if (ok) out->ports.push_back(port);
    } else if (arg == "--rate-cap") {
      ok = tools::ParseRate(value, &out->rateCapBps);
    } else if (arg == "--log") {
      out->logPath = value;
    } else if (arg == "--summary") {
      out->summaryPath = value;
    } else if (arg == "--grace") {
      ok = ParseInt(value, 0, 86400, &out->graceSeconds);
    } else if (arg == "--hello-timeout") {
      // The minimum is 1 here, as for --idle-timeout and --max-pending: these limits cannot be
      // switched off with 0 as several of the count limits can.
      ok = ParseInt(value, 1, 86400, &out->helloTimeoutSeconds);
    } else if (arg == "--drop-every") {
      ok = ParseInt(value, 0, 1000000, &out->dropEvery);
    } else if (arg == "--stop-after") {
      ok = ParseInt(value, 0, 86400, &out->stopAfterSeconds);
    } else if (arg == "--max-rate") {
      // A rate of 0 is refused here, while the total rate below takes 0 as no limit.
      ok = tools::ParseRate(value, &out->maxRateBps) && out->maxRateBps > 0;
    } else if (arg == "--max-total-rate") {
      ok = tools::ParseRate(value, &out->maxTotalRateBps);
    } else if (arg == "--max-time") {
      ok = ParseInt(value, 1, 86400, &out->maxTimeSeconds);
    } else if (arg == "--max-sessions") {
      ok = ParseInt(value, 0, 1000000, &out->maxSessions);
    } else if (arg == "--max-connections") {
      ok = ParseInt(value, 0, 1000000, &out->maxConnections);
    } else if (arg == "--max-per-prefix") {
      ok = ParseInt(value, 0, 1000000, &out->maxPerPrefix);
    } else if (arg == "--connect-rate") {
      int rate = 0;
      // Parsed into a local int because ParseInt writes through an int pointer. A failed parse
      // stores 0, but the check after the chain then ends the parsing.
      ok = ParseInt(value, 0, 1000000, &rate);
      out->connectRate = rate;
    } else if (arg == "--idle-timeout") {
      ok = ParseInt(value, 1, 86400, &out->idleTimeoutSeconds);
    } else if (arg == "--max-per-ip") {
      ok = ParseInt(value, 0, 1000000, &out->maxPerIp);
    } else if (arg == "--max-pending") {
      ok = ParseInt(value, 1, 1000000, &out->maxPending);
    } else if (arg == "--drain") {
      // With 0, main skips the drain and shuts down directly on SIGTERM.
      ok = ParseInt(value, 0, 86400, &out->drainSeconds);
    } else if (arg == "--metrics") {
      out->metricsAddress = value;
    } else if (arg == "--share-udp-port") {
      // The word is kept as it is and auto is resolved later by SharesUdpPort, since --listen may
      // still follow on the command line.
      ok = value == "yes" || value == "no" || value == "auto";
      out->shareUdpPort = value;
    } else if (arg == "--log-level") {
      ok = value == "info" || value == "debug";
      // Assigned from the comparison, so a later "info" turns an earlier "debug" off again; the
      // log format works the same way.
      out->debugLog = value == "debug";
    } else if (arg == "--log-format") {
      ok = value == "text" || value == "json";
      out->jsonLog = value == "json";
    } else if (arg == "--exit-after") {
      // The maximum is 86400 * 365 = 31536000 seconds, which fits an int. With 0, main waits for a
      // signal without a timeout.
      ok = ParseInt(value, 0, 86400 * 365, &out->exitAfterSeconds);
    } else if (arg == "--sample-ms") {
      // The range keeps the sampling interval above zero and at one second or less.
      ok = ParseInt(value, 1, 1000, &out->sampleMs);
    } else {
      *error = "unknown option " + arg;
      return false;
    }
    // One check serves the whole chain: "-p 70000" ends with "bad value for -p: 70000".
    if (!ok) {
      *error = "bad value for " + arg + ": " + value;
      return false;
    }
  }
  // Checked after the loop because a port may stand anywhere among the arguments. "-p 0" satisfies
  // it, as the list then holds one entry.
  if (out->ports.empty()) {
    *error = "no --port given";
    return false;
  }
  return true;
}

}  // namespace server
