#include "tools/runner/args.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>

#include "tools/common/rate.h"
#include "tools/linkemu/link_options.h"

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
    "  --server HOST:PORT     measurement server (engine tests)\n"
    "  --servers H:P,H:P,...  up to ten servers (multi tests)\n"
    "  --url URL              HTTP(S) or FTP address\n"
    "  --ftp-url URL          FTP address for the ftp tests (when --url is the HTTP one)\n"
    "  --time SECONDS         test duration (default 5)\n"
    "  --nodata SECONDS       give up after this long without data (default 5)\n"
    "  --conns N              parallel connections or transfers (default 1)\n"
    "  --bandwidth RATE       target rate of UDP and pulse tests in bit/s, suffix k, M or G\n"
    "  --cap RATE             total rate cap of HTTP and FTP tests in bit/s (default none)\n"
    "  --packet-size BYTES    datagram or send size (default: the test's own)\n"
    "  --window KIB           socket buffer size in KiB (default: the test's own, 2048);\n"
    "                         one connection needs at least rate x RTT: KiB >= Mbit/s x ms / 8\n"
    "  --link PRESET          engine tests over an emulated link on this machine (root):\n"
    "                         lte, 3g, wifi-lossy or bufferbloat; needs no --server;\n"
    "                         exit status 3\n"
    "                         when this machine refuses network namespaces\n"
    "  --via-launcher         run engine tests through libmolbrast.so as the app does\n"
    "                         (its result lines carry speeds and times only)\n"
    "  --lib-dir DIR          directory of the deliverables (default: beside this program)\n"
    "  --json FILE            write every per-second figure and the finals as JSON\n"
    "  --chart FILE.svg       draw the per-second throughput of each test\n"
    "  --quiet                no live progress line\n"
    "  --help                 this text\n"
    "\n"
    "example:\n"
    "  varno-runner tcp-down udp-up --server 127.0.0.2:5201 --time 3 --json out.json\n";

bool ParseEndpoint(const std::string& text, Endpoint* out) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size()) return false;
  std::string port = text.substr(colon + 1);
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  if (port.size() > 5) return false;
  int value = std::atoi(port.c_str());
  if (value < 1 || value > 65535) return false;
  out->host = text.substr(0, colon);
  out->port = value;
  return true;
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
    } else if (a == "--quiet") {
      out->quiet = true;
    } else if (a == "--via-launcher") {
      common.viaLauncher = true;
    } else if (a.rfind("--", 0) == 0) {
      if (!value(&v)) return a + " needs a value";
      if (a == "--server") {
        if (!ParseEndpoint(v, &common.server)) return "--server wants HOST:PORT, got '" + v + "'";
        have_server = true;
      } else if (a == "--servers") {
        common.servers.clear();
        size_t start = 0;
        while (start <= v.size()) {
          size_t comma = v.find(',', start);
          std::string item =
              v.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
          Endpoint e;
          if (!ParseEndpoint(item, &e)) return "--servers wants H:P,H:P,..., got '" + item + "'";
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
    if (plan.viaLauncher && !(IsEngineKind(plan.kind) || plan.kind == Kind::kMulti)) {
      return "--via-launcher applies to engine tests only";
    }
    out->tests.push_back(plan);
  }
  return "";
}

}  // namespace runner
