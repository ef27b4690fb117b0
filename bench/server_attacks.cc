// Attack bench of varno-server (not part of ctest): the server at its
// defaults on 127.0.0.2, one attack at a time from other 127.x addresses,
// and a well-behaved engine TCP download (-t 10) from 127.0.0.1 during it.
//
//   server_attacks --server build/ci/out/varno-server --engine build/ci/out/libvarnokex.so
//                  [--seconds 20] [--after 60] [--only NAME]
//
// Prints a markdown row per attack: the server's resident size idle, its
// peak during the attack (sampled every 100 ms), a minute after the attack
// ended; what the server sent in all (its varno_bytes_total) per second of
// the attack, and wrote to its log; the engine's final average beside the
// server's count of the same connection over the engine's own span (its
// measured time up to its "test finish" line, from the summary's samples
// every 100 ms).
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/server_child.h"
#include "tools/server/testing/session_client.h"

namespace {

using namespace varno_testing;
using bench::kServer;
using bench::ServerChild;
using Clock = std::chrono::steady_clock;

// Source addresses: `prefixes` /24s of 127.10+.x, `per_prefix` addresses
// in each (a prefix holds 64 connections at the defaults, an address 16).
std::vector<std::string> Sources(int prefixes, int per_prefix) {
  std::vector<std::string> out;
  for (int p = 0; p < prefixes; ++p)
    for (int a = 1; a <= per_prefix; ++a)
      out.push_back("127." + std::to_string(10 + p / 250) + "." + std::to_string(p % 250) + "." +
                    std::to_string(a));
  return out;
}

struct Attack {
  const char* name;
  // Runs until `stop`; `port` is the server's.
  std::function<void(int port, const std::atomic<bool>& stop)> run;
};

// Connections that send all of a hello but its last byte, again as soon
// as the server closes them (at its hello time-out): 10,048 from 628
// addresses in 157 prefixes.
void HalfOpenHellos(int port, const std::atomic<bool>& stop) {
  const std::vector<std::string> from = Sources(157, 4);
  std::vector<uint8_t> hello = HelloFrame(1, Params(1, 0, 0, 10, 0, 0));
  hello.pop_back();
  std::vector<int> fds;
  while (!stop) {
    for (const std::string& ip : from)
      for (int k = 0; k < 16 && !stop; ++k) {
        int fd = Connect(ip, kServer, port);
        if (fd < 0) continue;
        send(fd, hello.data(), hello.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        fds.push_back(fd);
      }
    for (int i = 0; i < 60 && !stop; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int fd : fds) close(fd);
    fds.clear();
  }
  for (int fd : fds) close(fd);
}

// 64 TCP upload sessions (4 addresses, 16 each) of nothing but empty
// 4-byte frames, as fast as they go.
void EmptyFrames(int port, const std::atomic<bool>& stop) {
  const std::vector<uint8_t> empties(1 << 20, 0);
  std::vector<std::thread> threads;
  for (const std::string& ip : Sources(1, 4))
    threads.emplace_back([&, ip] {
      std::vector<int> fds;
      for (int k = 0; k < 16; ++k) {
        int fd = Connect(ip, kServer, port);
        if (fd >= 0 && SendHello(fd, 100 + k, Params(1, 1, 0, 60, 0, 0))) fds.push_back(fd);
      }
      while (!stop)
        for (int fd : fds) send(fd, empties.data(), empties.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      for (int fd : fds) close(fd);
    });
  for (auto& t : threads) t.join();
}

// 64 addresses in 64 prefixes, 16 sessions each that take their slot and
// do nothing (half TCP uploads of nothing, half downloads never read),
// back as soon as the idle time-out ends them.
void IdleSessions(int port, const std::atomic<bool>& stop) {
  const std::vector<std::string> from = Sources(64, 1);
  std::vector<int> fds;
  while (!stop) {
    for (size_t a = 0; a < from.size(); ++a)
      for (int k = 0; k < 16; ++k) {
        int fd = Connect(from[a], kServer, port);
        if (fd < 0) continue;
        int small = 4096;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        SendHello(fd, static_cast<uint32_t>(a * 100 + k), Params(1, k % 2, 0, 60, 0, 0));
        fds.push_back(fd);
      }
    for (int i = 0; i < 60 && !stop; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int fd : fds) close(fd);
    fds.clear();
  }
}

// Pulse uploads (16 from one address) whose every datagram opens a
// window, and connections closed at once (16 addresses) without a byte.
void LogFlood(int port, const std::atomic<bool>& stop) {
  const sockaddr_in to = Address(kServer, port);
  std::vector<int> controls, udps;
  for (int k = 0; k < 16; ++k) {
    int c = Connect("127.10.0.1", kServer, port);
    int u = UdpSocket("127.10.0.1");
    if (c < 0 || u < 0 || !SendHello(c, 500 + k, Params(0, 1, 1, 60, 100, 125000))) continue;
    controls.push_back(c);
    udps.push_back(u);
  }
  std::thread probes([&] {
    const std::vector<std::string> from = Sources(16, 1);
    while (!stop)
      for (const std::string& ip : from) {
        int fd = Connect(ip, kServer, port);
        if (fd >= 0) close(fd);
      }
  });
  std::vector<uint8_t> d(100, wire::kFiller);
  for (uint32_t window = 1; !stop; ++window)
    for (size_t k = 0; k < udps.size(); ++k) {
      wire::ClientPacketHeader h;
      h.clientId = static_cast<uint32_t>(500 + k);
      h.reserved4 = window;
      h.type = wire::EPacket_PulseEnd;
      h.length = static_cast<uint32_t>(d.size());
      wire::EncodeClientHeader(h, d.data());
      sendto(udps[k], d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    }
  probes.join();
  for (int fd : controls) close(fd);
  for (int fd : udps) close(fd);
}

// UDP downloads asking 10 Gbit/s for 1,000 s, 16 from each of 8 addresses,
// their UDP sockets open but never read.
void UdpFlood(int port, const std::atomic<bool>& stop) {
  const sockaddr_in to = Address(kServer, port);
  std::vector<int> fds;
  uint32_t id = 900;
  for (const std::string& ip : Sources(8, 1))
    for (int k = 0; k < 16; ++k, ++id) {
      int c = Connect(ip, kServer, port);
      int u = UdpSocket(ip);
      if (c < 0 || u < 0) continue;
      fds.push_back(c);
      fds.push_back(u);
      engine::TestParams p = Params(0, 0, 0, 1000, 1400, 1250000000);
      p.nodataflowtimeout = 1000;
      if (!SendHello(c, id, p)) continue;
      SendDatagram(u, to, id, wire::EPacket_ClientResponse, 1, 72);
    }
  while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (int fd : fds) close(fd);
}

long long MetricOf(int metrics_port, const std::string& sample) {
  return MetricValue(HttpGet(kServer, metrics_port), sample);
}

// The engine's final line "tstp::KIND::SPEED::MS::AVERAGE::TOTAL_MS".
bool EngineFinal(const std::string& out, double* average, double* total_ms) {
  std::istringstream lines(out);
  std::string line;
  bool found = false;
  while (std::getline(lines, line)) {
    std::vector<std::string> f;
    for (size_t at = 0, next; at <= line.size(); at = next + 2) {
      next = line.find("::", at);
      if (next == std::string::npos) next = line.size();
      f.push_back(line.substr(at, next - at));
      if (next == line.size()) break;
    }
    if (f.size() >= 6 && f[0].size() >= 4 && f[0].compare(f[0].size() - 4, 4, "tstp") == 0 &&
        (f[1] == "2" || f[1] == "5")) {
      *average = atof(f[4].c_str());
      *total_ms = atof(f[5].c_str());
      found = true;
    }
  }
  return found;
}

// The wall time (ms since the epoch) of the engine's "test finish" line
// ("tslog: HH:MM:SS:uuuuuu [tslog] test finish", local time of today, the
// last field microseconds); 0 when it is not there.
double EngineFinishMs(const std::string& err) {
  const size_t at = err.find("test finish");
  if (at == std::string::npos) return 0;
  const size_t line = err.rfind("tslog: ", at);
  int h, m, s;
  long us;
  if (line == std::string::npos ||
      sscanf(err.c_str() + line, "tslog: %d:%d:%d:%ld", &h, &m, &s, &us) != 4)
    return 0;
  time_t now = time(nullptr);
  tm local;
  localtime_r(&now, &local);
  local.tm_hour = h;
  local.tm_min = m;
  local.tm_sec = s;
  return static_cast<double>(mktime(&local)) * 1000 + static_cast<double>(us) / 1000;
}

// The server's bytes sent to the engine's connection over the engine's
// own span (`span_ms` up to `end_ms`, its finish; the connection's end
// when 0), from the summary line of 127.0.0.1's TCP download.
double ServerRate(const std::string& summary_path, double span_ms, double end_ms) {
  std::ifstream in(summary_path);
  std::string line, mine;
  while (std::getline(in, line))
    if (line.find("\"peer\":\"127.0.0.1:") != std::string::npos &&
        line.find("\"mode\":\"tcp-download\"") != std::string::npos)
      mine = line;
  const size_t at = mine.find("\"samples\":[");
  if (at == std::string::npos) return 0;
  std::vector<std::array<double, 2>> samples;  // ms, sent
  std::istringstream s(mine.substr(at + 11));
  char c;
  double ms, sent, received;
  while (s >> c && c == '[' && s >> ms >> c >> sent >> c >> received >> c) {
    samples.push_back({ms, sent});
    s >> c;  // ',' or ']'
    if (c == ']') break;
  }
  if (samples.size() < 2) return 0;
  // Linear between samples.
  auto sent_at = [&](double t) {
    if (t <= samples.front()[0]) return samples.front()[1];
    for (size_t i = 1; i < samples.size(); ++i)
      if (samples[i][0] >= t) {
        const auto& a = samples[i - 1];
        const auto& b = samples[i];
        return b[0] > a[0] ? a[1] + (b[1] - a[1]) * (t - a[0]) / (b[0] - a[0]) : b[1];
      }
    return samples.back()[1];
  };
  const double end = end_ms > 0 ? end_ms : samples.back()[0];
  return (sent_at(end) - sent_at(end - span_ms)) * 8 / (span_ms / 1000);
}

// Runs the engine; its standard output, and its standard error in `err`.
std::string RunEngine(const std::string& engine, int port, const std::string& err_path,
                      std::string* err) {
  int out[2];
  if (pipe(out) != 0) return "";
  const std::string p = std::to_string(port);
  std::vector<std::string> args = {engine, "-s", kServer, "-p", p,   "-t", "10", "-n",
                                   "5",    "-w", "0",     "-P", "1", "-l", "0",  "-m",
                                   "0",    "-u", "1",     "-d", "0", "-b", "0"};
  const pid_t pid = bench::Spawn(args, out[1], err_path);
  if (pid < 0) return "";
  close(out[1]);
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(out[0], buffer, sizeof(buffer))) > 0)
    text.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  waitpid(pid, nullptr, 0);
  std::ifstream e(err_path);
  std::stringstream all;
  all << e.rdbuf();
  *err = all.str();
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  std::string server_path, engine_path, only;
  int seconds = 20, after = 60;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--server") server_path = v;
    if (a == "--engine") engine_path = v;
    if (a == "--seconds") seconds = atoi(v.c_str());
    if (a == "--after") after = atoi(v.c_str());
    if (a == "--only") only = v;
  }
  rlimit limit;
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  const Attack attacks[] = {
      {"10,048 half-open hellos (157 prefixes), renewed at each time-out", HalfOpenHellos},
      {"64 uploads of empty frames (4 addresses)", EmptyFrames},
      {"1,024 idle sessions (64 addresses), renewed at each time-out", IdleSessions},
      {"16 pulse uploads, a window a datagram; probes from 16 addresses", LogFlood},
      {"128 UDP downloads asking 10 Gbit/s, never read (8 addresses)", UdpFlood},
  };
  char dir[] = "/tmp/server_attacks.XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  printf(
      "| attack | RSS idle | RSS peak | RSS %d s after | server sent | log | engine | server's "
      "count | difference |\n|---|---|---|---|---|---|---|---|---|\n",
      after);
  bool all_ok = true;
  for (const Attack& attack : attacks) {
    if (!only.empty() && std::string(attack.name).find(only) == std::string::npos) continue;
    const std::string summary = std::string(dir) + "/summary.json";
    const std::string err = std::string(dir) + "/server.err";
    unlink(summary.c_str());
    ServerChild server(server_path,
                       {"--summary", summary, "--metrics", std::string(kServer) + ":0"}, err);
    if (server.port == 0) {
      fprintf(stderr, "server_attacks: no server\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long idle = server.RssKiB();
    const long long sent0 = MetricOf(server.metricsPort, "varno_bytes_total{direction=\"sent\"}");
    std::atomic<bool> stop{false}, sampling{true};
    long peak = idle;
    std::thread sampler([&] {
      while (sampling) {
        peak = std::max(peak, server.RssKiB());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    const auto start = Clock::now();
    std::thread attacker([&] { attack.run(server.port, stop); });
    std::this_thread::sleep_for(std::chrono::seconds(3));  // the attack in full
    std::string engine_err;
    const std::string engine_out =
        RunEngine(engine_path, server.port, std::string(dir) + "/engine.err", &engine_err);
    while (Clock::now() - start < std::chrono::seconds(seconds))
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double span = std::chrono::duration<double>(Clock::now() - start).count();
    const long long sent1 = MetricOf(server.metricsPort, "varno_bytes_total{direction=\"sent\"}");
    stop = true;
    attacker.join();
    struct stat st;
    const long long log_bytes = stat(err.c_str(), &st) == 0 ? st.st_size : 0;
    std::this_thread::sleep_for(std::chrono::seconds(after));
    sampling = false;
    sampler.join();
    const long rest = server.RssKiB();
    double average = 0, total_ms = 0;
    const bool have = EngineFinal(engine_out, &average, &total_ms);
    const double counted = have ? ServerRate(summary, total_ms, EngineFinishMs(engine_err)) : 0;
    const double diff = counted > 0 ? (average - counted) / counted * 100 : 100;
    all_ok = all_ok && peak <= 256 * 1024 && rest <= 2 * idle && have && std::fabs(diff) <= 2;
    printf(
        "| %s | %.1f MiB | %.1f MiB | %.1f MiB | %.2f Gbit/s | %.1f KB/s | %.1f Mbit/s | %.1f "
        "Mbit/s | %+.2f %% |\n",
        attack.name, idle / 1024.0, peak / 1024.0, rest / 1024.0, (sent1 - sent0) * 8 / span / 1e9,
        log_bytes / span / 1e3, average / 1e6, counted / 1e6, diff);
    fflush(stdout);
  }
  return all_ok ? 0 : 1;
}
