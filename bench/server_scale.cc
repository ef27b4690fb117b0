// Scale bench of varno-server (not part of ctest): many concurrent sessions
// from one client process on loopback, each paced by the server, and a
// slowloris of idle connections while a new test starts.
//
//   server_scale --server build/default/out/varno-server [--tcp 1000]
//                [--udp 200] [--tcp-rate 2M] [--udp-rate 1M] [--seconds 10]
//                [--idle 10000]
//
// Prints markdown rows: sessions measured within 2 % of their paced rate,
// the server's resident size per session and its CPU per Gbit/s moved, and
// the time a new test waits for its first byte behind the idle connections.
// The sessions are raw protocol clients (hello, response datagram, counting
// reads), not engine processes: a thousand engines would measure the host's
// process table, not the server.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/server_child.h"
#include "tools/common/rate.h"
#include "tools/server/testing/session_client.h"

namespace {

using namespace varno_testing;
using Clock = std::chrono::steady_clock;
using bench::kServer;
using bench::ServerChild;

double Since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// One measured session. A control of -1 marks a TCP session, and the tallies in main tell the two
// kinds apart by that alone.
struct Flow {
  int fd = -1;        // what the stream arrives on (TCP socket or UDP socket)
  int control = -1;   // UDP: the control connection
  int64_t bytes = 0;  // since the window began
  double bps = 0;     // expected
};

// Reads until nothing is queued, and stops the same way on end of stream or an error. A null flow
// discards the bytes uncounted, as for control connections, whose traffic is not part of the
// measured stream.
void Drain(int fd, Flow* flow, std::vector<uint8_t>& buffer) {
  while (true) {
    ssize_t n = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n <= 0) return;
    if (flow != nullptr) flow->bytes += n;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string server_path;
  int tcp = 1000, udp = 200, seconds = 10, idle = 10000;
  int64_t tcp_rate = 2000000, udp_rate = 1000000;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--server") server_path = v;
    if (a == "--tcp") tcp = atoi(v.c_str());
    if (a == "--udp") udp = atoi(v.c_str());
    if (a == "--seconds") seconds = atoi(v.c_str());
    if (a == "--idle") idle = atoi(v.c_str());
    if (a == "--tcp-rate") tools::ParseRate(v, &tcp_rate);
    if (a == "--udp-rate") tools::ParseRate(v, &udp_rate);
  }
  rlimit limit;
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  ServerChild server(server_path,
                     {"--max-per-ip",      "0",     "--max-per-prefix", "0",
                      "--connect-rate",    "0",     "--max-sessions",   "5000",
                      "--max-connections", "5000",  "--rate-cap",       std::to_string(tcp_rate),
                      "--max-pending",     "20000", "--hello-timeout",  "60",
                      "--idle-timeout",    "60",    "--drain",          "0"});
  if (server.port == 0) {
    fprintf(stderr, "server_scale: no server\n");
    return 1;
  }
  const long rss_idle = server.RssKiB();
  int ep = epoll_create1(0);
  std::vector<Flow> flows;
  flows.reserve(static_cast<size_t>(tcp + udp));
  const int test_time = seconds + 4;
  for (int i = 0; i < tcp; ++i) {
    Flow f;
    f.fd = Connect("127.0.0.1", kServer, server.port);
    if (f.fd < 0 || !SendHello(f.fd, 1000000 + i, Params(1, 0, 0, test_time, 0, 0))) continue;
    f.bps = static_cast<double>(tcp_rate);
    flows.push_back(f);
  }
  const sockaddr_in to = Address(kServer, server.port);
  for (int i = 0; i < udp; ++i) {
    Flow f;
    f.control = Connect("127.0.0.1", kServer, server.port);
    f.fd = UdpSocket("127.0.0.1");
    int size = 4 << 20;
    setsockopt(f.fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    if (f.control < 0 || f.fd < 0 ||
        !SendHello(f.control, 2000000 + i, Params(0, 0, 0, test_time, 1250, udp_rate / 8)))
      continue;
    SendDatagram(f.fd, to, 2000000 + i, wire::EPacket_ClientResponse, 1, 72);
    f.bps = static_cast<double>(udp_rate);
    flows.push_back(f);
  }
  for (size_t i = 0; i < flows.size(); ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, flows[i].fd, &ev);
    if (flows[i].control >= 0) {
      ev.data.u64 = (1ull << 32) | i;
      epoll_ctl(ep, EPOLL_CTL_ADD, flows[i].control, &ev);
    }
  }
  std::vector<uint8_t> buffer(1 << 16);
  std::vector<epoll_event> events(1024);
  auto run = [&](double span) {
    const auto start = Clock::now();
    while (Since(start) < span) {
      int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 50);
      for (int k = 0; k < n; ++k) {
        Flow& f = flows[events[k].data.u64 & 0xffffffffu];
        if (events[k].data.u64 >> 32) {
          Drain(f.control, nullptr, buffer);
        } else {
          Drain(f.fd, &f, buffer);
        }
      }
    }
  };
  run(2.0);  // every session started and settled
  for (Flow& f : flows) f.bytes = 0;
  const long rss_busy0 = server.RssKiB();
  const double cpu0 = server.CpuSeconds();
  const auto window = Clock::now();
  run(seconds);
  const double span = Since(window);
  const double cpu = server.CpuSeconds() - cpu0;
  const long rss_busy = std::max(server.RssKiB(), rss_busy0);
  int tcp_ok = 0, udp_ok = 0, tcp_n = 0, udp_n = 0;
  double worst = 0, total_bits = 0;
  for (const Flow& f : flows) {
    const double bps = static_cast<double>(f.bytes) * 8 / span;
    const double err = std::abs(bps - f.bps) / f.bps;
    worst = std::max(worst, err);
    total_bits += static_cast<double>(f.bytes) * 8;
    const bool ok = err <= 0.02;
    if (f.control >= 0) {
      ++udp_n;
      udp_ok += ok;
    } else {
      ++tcp_n;
      tcp_ok += ok;
    }
  }
  for (Flow& f : flows) {
    close(f.fd);
    if (f.control >= 0) close(f.control);
  }
  close(ep);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // Slowloris: idle connections that never send a hello, then a new test.
  std::vector<int> idle_fds;
  for (int i = 0; i < idle; ++i) {
    int fd = Connect("127.0.0." + std::to_string(3 + i % 8), kServer, server.port);
    if (fd >= 0) idle_fds.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long rss_idle_conns = server.RssKiB();
  const auto start = Clock::now();
  int fresh = Connect("127.0.0.1", kServer, server.port);
  char byte = 0;
  bool served = fresh >= 0 && SendHello(fresh, 42, Params(1, 0, 0, 2, 0, 0)) &&
                varno_testing::ReadExactly(fresh, &byte, 1, 10000);
  const double first_byte_ms = Since(start) * 1000;
  if (fresh >= 0) close(fresh);
  for (int fd : idle_fds) close(fd);

  const double gbits = total_bits / 1e9;
  printf("| figure | value |\n|---|---|\n");
  printf("| TCP download sessions within 2 %% of %.1f Mbit/s | %d of %d |\n", tcp_rate / 1e6,
         tcp_ok, tcp_n);
  printf("| UDP download sessions within 2 %% of %.1f Mbit/s | %d of %d |\n", udp_rate / 1e6,
         udp_ok, udp_n);
  printf("| worst session error | %.2f %% |\n", worst * 100);
  printf("| aggregate rate | %.2f Gbit/s over %.1f s |\n", gbits / span, span);
  printf("| server RSS idle / with %zu sessions | %ld KiB / %ld KiB (%.1f KiB per session) |\n",
         flows.size(), rss_idle, rss_busy,
         flows.empty() ? 0.0 : static_cast<double>(rss_busy - rss_idle) / flows.size());
  printf("| server CPU per Gbit/s | %.3f CPU-s per Gbit (%.2f cores at %.2f Gbit/s) |\n",
         gbits > 0 ? cpu / gbits : 0.0, cpu / span, gbits / span);
  printf("| idle connections held | %zu, server RSS %ld KiB |\n", idle_fds.size(), rss_idle_conns);
  printf("| new test behind them | %s, first byte after %.0f ms |\n",
         served ? "served" : "NOT served", first_byte_ms);
  return served ? 0 : 1;
}
