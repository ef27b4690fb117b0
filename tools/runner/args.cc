#include "tools/runner/args.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>

#include "tools/common/rate.h"
#include "tools/linkemu/link_options.h"
#include "tools/runner/ftp_backend.h"

namespace runner {

const char kUsage[] =
    "usage: varno-runner TEST... [options]\n"
    "\n"
    "Runs network measurements with this project's libraries and prints a\n"
    "live progress line, then a summary table.\n"
    "\n"
    "TEST is one of:\n"
    "  tcp-down tcp-up udp-down udp-up    engine tests against one measurement server\n"
    "  pulse-down pulse-up                pulse bandwidth test (engine)\n"
    "  multi-down multi-up                TCP against several servers (--servers)\n"
    "  http                               HTTP(S) download of --url\n"
    "  ftp-down ftp-up                    FTP transfer, --url ftp://user:pass@host:port/path\n"
    "\n"
    "options:\n"
    "  --server HOST[:PORT]   measurement server (engine tests); HOST an IPv4 address or\n"
    "                         a name (resolved to its IPv4 address), PORT 5201 if left out\n"
    "  --servers H:P,H:P,...  up to ten servers (multi tests), each as --server\n"
    "  --url URL              HTTP(S) or FTP address (an IPv6 host in brackets)\n"
    "  --ftp-url URL          FTP address for the ftp tests (when --url is the HTTP one)\n"
    "  --time SECONDS         test duration (default 5)\n"
    "  --nodata SECONDS       give up after this long without data (default 5)\n"
    "  --conns N              parallel connections or transfers (default 1; multi tests:\n"
    "                         per server)\n"
    "  --bandwidth RATE       target rate of UDP and pulse tests in bit/s, suffix k, M or G\n"
    "                         (default 10M for udp-down and udp-up, 100M for the pulse tests)\n"
    "  --cap RATE             total rate cap of HTTP and FTP tests in bit/s (default none)\n"
    "  --packet-size BYTES    datagram or send size (default: the test's own)\n"
    "  --window KIB           socket buffer size in KiB (default: the test's own, 2048);\n"
    "                         one connection needs at least rate x RTT: KiB >= Mbit/s x ms / 8\n"
    "  --link PRESET          engine tests over an emulated link on this machine (root):\n"
    "                         lte, 3g, wifi-lossy or bufferbloat; needs no --server;\n"
    "                         exit status 3\n"
    "                         when this machine refuses network namespaces\n"
    "  --keep-uploads         ftp-up: leave the uploaded files on the server (by default\n"
    "                         the runner removes the INDEX-varno-upload.bin files it made)\n"
    "  --via-launcher         run engine tests through libmolbrast.so as the app does\n"
    "                         (its result lines carry speeds and times only; default:\n"
    "                         in this process)\n"
    "  --lib-dir DIR          directory of the deliverables (default: beside this program)\n"
    "  --json FILE            write every per-second figure and the finals (default: none);\n"
    "                         FILE - is standard output (the table then goes to stderr)\n"
    "  --format F             of --json: json (default, one document), ndjson (one object\n"
    "                         per second per test, then its final) or csv (one row each)\n"
    "  --chart FILE.svg       draw the per-second throughput of each test (default: none)\n"
    "  --quiet                no live progress line\n"
    "  --help                 this text\n"
    "  --version              the version\n"
    "\n"
    "exit status:\n"
    "  0    every test measured what was asked\n"
    "  1    a test failed or its figures are not a measurement (see its note:\n"
    "       no data, refused or lost connections, a server that ended early, ...)\n"
    "  2    wrong arguments\n"
    "  3    --link: this machine refuses network namespaces\n"
    "  130  interrupted (SIGINT or SIGTERM); the finished tests are still written\n"
    "\n"
    "example:\n"
    "  varno-runner tcp-down udp-up --server 127.0.0.2:5201 --time 3 --json out.json\n";

std::string ParseEndpoint(const std::string& text, Endpoint* out) {
  std::string host = text, port;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos) return "'" + text + "': no ']' after the IPv6 address";
    return "'" + text +
           "': the engine speaks IPv4 only; give the server's IPv4 address or a name that has one";
  }
  const size_t colon = text.rfind(':');
  if (colon != std::string::npos) {
    if (text.find(':') != colon)
      return "'" + text + "': the engine speaks IPv4 only; give the server's IPv4 address";
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (host.empty()) return "'" + text + "' has no host";
  int value = kDefaultServerPort;
  if (colon != std::string::npos) {
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos)
      return "'" + text + "': the port must be 1-65535";
    value = std::atoi(port.c_str());
    if (value < 1 || value > 65535) return "'" + text + "': the port must be 1-65535";
  }
  // The engine takes the address as dotted IPv4 text: a name is resolved
  // here, once, to its first IPv4 address.
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0 || found == nullptr) {
    return "'" + host + "': no IPv4 address (" + std::string(gai_strerror(rc)) + ")";
  }
  char dotted[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr, dotted,
            sizeof(dotted));
  freeaddrinfo(found);
  out->host = dotted;
  out->port = value;
  return "";
}

namespace {

bool ParseInt(const std::string& text, int min, int max, int* out) {
  if (text.empty() || text.size() > 9) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  int value = std::atoi(text.c_str());
  if (value < min || value > max) return false;
  *out = value;
  return true;
}

bool TestFromName(const std::string& name, TestPlan* plan) {
  static const std::map<std::string, std::pair<Kind, Direction>> kTests = {
      {"tcp-down", {Kind::kTcp, Direction::kDown}},
      {"tcp-up", {Kind::kTcp, Direction::kUp}},
      {"udp-down", {Kind::kUdp, Direction::kDown}},
      {"udp-up", {Kind::kUdp, Direction::kUp}},
      {"pulse-down", {Kind::kPulse, Direction::kDown}},
      {"pulse-up", {Kind::kPulse, Direction::kUp}},
      {"multi-down", {Kind::kMulti, Direction::kDown}},
      {"multi-up", {Kind::kMulti, Direction::kUp}},
      {"http", {Kind::kHttp, Direction::kDown}},
      {"ftp-down", {Kind::kFtp, Direction::kDown}},
      {"ftp-up", {Kind::kFtp, Direction::kUp}},
  };
  auto it = kTests.find(name);
  if (it == kTests.end()) return false;
  plan->kind = it->second.first;
  plan->direction = it->second.second;
  return true;
}

// What the transfer engine finds wrong with `url` (empty: nothing).
std::string CheckUrl(const std::string& url) {
  CURLU* h = curl_url();
  if (h == nullptr) return "";
  const CURLUcode code = curl_url_set(h, CURLUPART_URL, url.c_str(), 0);
  curl_url_cleanup(h);
  return code == CURLUE_OK ? "" : curl_url_strerror(code);
}

bool IsEngineKind(Kind kind) {
  return kind == Kind::kTcp || kind == Kind::kUdp || kind == Kind::kPulse;
}

}  // namespace

std::string ParseArgs(const std::vector<std::string>& args, RunnerOptions* out) {
  TestPlan common;
  std::vector<std::string> names;
  bool have_server = false, have_servers = false, have_url = false;
  std::string ftp_url;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::string* v) {
      if (i + 1 >= args.size()) return false;
      *v = args[++i];
      return true;
    };
    std::string v;
    if (a == "--help" || a == "-h") {
      out->help = true;
      return "";
    } else if (a == "--version") {
      out->version = true;
      return "";
    } else if (a == "--quiet") {
      out->quiet = true;
    } else if (a == "--via-launcher") {
      common.viaLauncher = true;
    } else if (a == "--keep-uploads") {
      common.keepUploads = true;
    } else if (a.rfind("--", 0) == 0) {
      if (!value(&v)) return a + " needs a value";
      if (a == "--server") {
        const std::string bad = ParseEndpoint(v, &common.server);
        if (!bad.empty()) return "--server wants HOST[:PORT]: " + bad;
        have_server = true;
      } else if (a == "--servers") {
        common.servers.clear();
        size_t start = 0;
        while (start <= v.size()) {
          size_t comma = v.find(',', start);
          std::string item =
              v.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
          Endpoint e;
          const std::string bad = ParseEndpoint(item, &e);
          if (!bad.empty()) return "--servers wants HOST[:PORT],...: " + bad;
          common.servers.push_back(e);
          if (comma == std::string::npos) break;
          start = comma + 1;
        }
        if (common.servers.size() > 10) return "--servers takes at most ten servers";
        have_servers = true;
      } else if (a == "--url") {
        common.url = v;
        have_url = true;
      } else if (a == "--ftp-url") {
        ftp_url = v;
      } else if (a == "--time") {
        if (!ParseInt(v, 1, 86400, &common.timeSec)) return "--time wants 1-86400 seconds";
      } else if (a == "--nodata") {
        if (!ParseInt(v, 1, 3600, &common.nodataSec)) return "--nodata wants 1-3600 seconds";
      } else if (a == "--conns") {
        if (!ParseInt(v, 1, 255, &common.connections)) return "--conns wants 1-255";
      } else if (a == "--bandwidth") {
        if (!tools::ParseRate(v, &common.bandwidth)) return "--bandwidth wants a rate like 100M";
      } else if (a == "--cap") {
        if (!tools::ParseRate(v, &common.cap)) return "--cap wants a rate like 100M";
      } else if (a == "--packet-size") {
        if (!ParseInt(v, 72, 65000, &common.packetSize)) return "--packet-size wants 72-65000";
      } else if (a == "--window") {
        if (!ParseInt(v, 1, 1048576, &common.windowKiB)) return "--window wants 1-1048576 KiB";
      } else if (a == "--json") {
        out->jsonPath = v;
      } else if (a == "--format") {
        if (v != "json" && v != "ndjson" && v != "csv")
          return "--format wants json, ndjson or csv, got '" + v + "'";
        out->format = v;
      } else if (a == "--chart") {
        out->chartPath = v;
      } else if (a == "--link") {
        if (linkemu::PresetWords(v).empty()) {
          std::string names;
          for (const linkemu::LinkPreset& p : linkemu::LinkPresets())
            names += std::string(names.empty() ? "" : ", ") + p.name;
          return "--link wants one of " + names + ", got '" + v + "'";
        }
        out->link = v;
      } else if (a == "--lib-dir") {
        out->libDir = v;
      } else {
        return "unknown option " + a + " (see --help)";
      }
    } else {
      names.push_back(a);
    }
  }
  if (names.empty()) return "no test named (see --help)";
  // The link's server is the one the tests measure; another would be
  // silently dropped.
  if (!out->link.empty() && (have_server || have_servers))
    return "--link brings its own server: leave out --server and --servers";
  for (const std::string& name : names) {
    TestPlan plan = common;
    if (!TestFromName(name, &plan)) return "unknown test '" + name + "' (see --help)";
    if (plan.kind == Kind::kFtp && !ftp_url.empty()) plan.url = ftp_url;
    // UDP tests are paced, upload as download (the engine's own default is
    // 10 Mbit/s for a download; an upload would send unpaced).
    if (plan.kind == Kind::kUdp && plan.bandwidth == 0) plan.bandwidth = kDefaultUdpRate;
    if (!out->link.empty() && !(IsEngineKind(plan.kind) || plan.kind == Kind::kMulti))
      return "--link applies to engine tests only, not " + name;
    if (IsEngineKind(plan.kind) && !have_server && out->link.empty())
      return name + " needs --server HOST:PORT";
    if (plan.kind == Kind::kMulti && !have_servers && out->link.empty())
      return name + " needs --servers H:P,...";
    if ((plan.kind == Kind::kHttp && !have_url) || (plan.kind == Kind::kFtp && plan.url.empty())) {
      return name + " needs --url";
    }
    if (plan.kind == Kind::kHttp && plan.url.rfind("http://", 0) != 0 &&
        plan.url.rfind("https://", 0) != 0) {
      return "http needs an http:// or https:// --url";
    }
    if (plan.kind == Kind::kFtp && plan.url.rfind("ftp://", 0) != 0) {
      return name + " needs an ftp:// --url";
    }
    if (plan.kind == Kind::kHttp || plan.kind == Kind::kFtp) {
      const std::string bad = CheckUrl(plan.url);
      if (!bad.empty()) return name + ": --url '" + plan.url + "': " + bad;
    }
    if (plan.kind == Kind::kFtp) {
      FtpUrl parts;
      std::string bad;
      if (!ParseFtpUrl(plan.url, &parts, &bad)) return name + ": " + bad;
    }
    if (plan.viaLauncher && !(IsEngineKind(plan.kind) || plan.kind == Kind::kMulti)) {
      return "--via-launcher applies to engine tests only";
    }
    out->tests.push_back(plan);
  }
  return "";
}

}  // namespace runner
