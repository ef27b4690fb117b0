// Every line right through a bottleneck: the engine in one network
// namespace, varno-server in another, a 50 Mbit/s token bucket (burst 25 kB,
// 20 ms of queue) on both ends of the veth link between them. The truth is
// what the link carried: a thread inside the sending side's namespace reads
// that side's veth counters every few milliseconds (what left the bucket
// reaches the other side at once), and the payload is the bytes less one
// header per packet (a GSO packet of many segments is one packet with one
// header in these counters). Each kind's progress lines and its final line
// must match that count over exactly the line's span within 1.5 %, and no
// line may pass more than the link carries.
//
// The span of a line is known on the test's clock only as well as the
// engine's start (varno_testing::SpanOf): the truth of a line is the range of the
// link's counts over the line's span shifted by up to that uncertainty
// either way. A flow that fills the link moves the same bytes in every
// shifted window, so the range stays narrow; a link that a busy machine
// serves late now and then shows its dip in the count as well.
// Sanitizer builds run the engine several times slower, so there only the
// final line is compared (its span is five times longer than the
// uncertainty), and not for a TCP upload (see RunCase).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/testing/e2e_support.h"
#include "engine/testing/reference_server.h"
#include "testing/netns_pair.h"
#include "testing/time_scale.h"

namespace {

using varno_testing::ChildProcess;
using varno_testing::NetnsPair;

constexpr double kLinkBps = 50e6;
constexpr int kTime = 5;
constexpr int kNodata = 5;
constexpr int kDatagram = 1250;
// Payload of a link frame: a full TCP segment with timestamps (1448 of
// 1514 bytes), a 1250-byte datagram (of 1292 with UDP, IP and Ethernet
// headers).
constexpr double kTcpGoodput = kLinkBps * 1448 / 1514;
constexpr double kUdpGoodput = kLinkBps * kDatagram / (kDatagram + 42);
// Ethernet, IPv4 and TCP with timestamps; Ethernet, IPv4 and UDP.
constexpr int kTcpHeaders = 66;
constexpr int kUdpHeaders = 42;

// Cumulative bytes read every 1-2 ms by a thread of its own inside network
// namespace `ns`; `At(ms)` is linear between readings.
class NsSampler {
 public:
  // `read` gives the count now, or false when it cannot be read.
  NsSampler(const std::string& ns, std::function<bool(int64_t*)> read) : read_(std::move(read)) {
    thread_ = std::thread([this, ns] { Run(ns); });
    for (int waited = 0; waited < 5000 && !ready_.load(); waited += 5) usleep(5000);
  }
  ~NsSampler() {
    stop_.store(true);
    thread_.join();
  }
  bool ok() const { return ok_.load(); }

  // Whether the readings kept cover [from_ms, to_ms] with no gap longer than
  // `gap_ms`: a truth to judge a line by. When they do not, `why` says what
  // the sampler saw (a harness fault, not the engine's).
  bool Covers(int64_t from_ms, int64_t to_ms, int64_t gap_ms, std::string* why) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int64_t last = -1;
    bool covered =
        !samples_.empty() && samples_.front()[0] <= from_ms && samples_.back()[0] >= to_ms;
    for (const auto& s : samples_) {
      if (s[0] < from_ms) {
        last = s[0];
        continue;
      }
      if (last >= 0 && s[0] - last > gap_ms) covered = false;
      last = s[0];
      if (s[0] > to_ms) break;
    }
    if (!covered) {
      *why = "the sampler kept " + std::to_string(samples_.size()) + " of " +
             std::to_string(attempts_.load()) + " readings (" + std::to_string(failed_.load()) +
             " failed, " + std::to_string(preempted_.load()) + " preempted)";
    }
    return covered;
  }

  // The count at `ms`: linear between two readings close together; where
  // this thread ran late (readings more than 20 ms apart, and a flow that
  // moves in jumps, as TCP does when a resend fills a hole), anything
  // between the two readings around `ms`.
  std::pair<double, double> At(int64_t ms) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (samples_.empty()) return {0, 0};
    if (ms <= samples_.front()[0]) {
      const double v = static_cast<double>(samples_.front()[1]);
      return {v, v};
    }
    for (size_t i = 1; i < samples_.size(); ++i) {
      if (ms > samples_[i][0]) continue;
      const auto& a = samples_[i - 1];
      const auto& b = samples_[i];
      if (b[0] - a[0] > 20) {
        return {static_cast<double>(std::min(a[1], b[1])),
                static_cast<double>(std::max(a[1], b[1]))};
      }
      const double f = static_cast<double>(ms - a[0]) / std::max<int64_t>(1, b[0] - a[0]);
      const double v = static_cast<double>(a[1]) + f * static_cast<double>(b[1] - a[1]);
      return {v, v};
    }
    const double v = static_cast<double>(samples_.back()[1]);
    return {v, v};
  }

 private:
  void Run(const std::string& ns) {
    // Readings on time on a busy machine: a real-time thread (root), which
    // sleeps most of each millisecond; as an ordinary one where refused.
    sched_param priority = {};
    priority.sched_priority = 1;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority);
    // Joining a network namespace changes only this thread's.
    const int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    bool joined = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) close(fd);
    int64_t value = 0;
    joined = joined && read_(&value);
    ok_.store(joined);
    ready_.store(true);
    while (joined && !stop_.load()) {
      // A reading this thread was preempted around is dropped: its time
      // would not be the time of its count.
      const int64_t before = varno_testing::WallMs();
      attempts_.fetch_add(1);
      if (read_(&value)) {
        const int64_t after = varno_testing::WallMs();
        if (after - before <= 1) {
          std::lock_guard<std::mutex> lock(mutex_);
          samples_.push_back({after, value});
        } else {
          preempted_.fetch_add(1);
        }
      } else {
        failed_.fetch_add(1);
      }
      usleep(1000);
    }
  }

  const std::function<bool(int64_t*)> read_;
  mutable std::mutex mutex_;
  std::vector<std::array<int64_t, 2>> samples_;  // wall ms, bytes
  std::atomic<bool> ok_{false}, ready_{false}, stop_{false};
  std::atomic<int64_t> attempts_{0}, failed_{0}, preempted_{0};
  std::thread thread_;
};

// What left interface `dev` (transmit counters of the reading thread's
// namespace), less `headers` bytes per packet: the payload the link carried.
std::function<bool(int64_t*)> LinkPayload(const std::string& dev, int headers) {
  return [dev = dev + ":", headers](int64_t* out) {
    std::ifstream in("/proc/thread-self/net/dev");
    std::string line;
    while (std::getline(in, line)) {
      // "dev: rx bytes packets errs drop fifo frame compressed multicast
      //  tx bytes packets ..."
      std::istringstream words(line);
      std::string name;
      words >> name;
      if (name != dev) continue;
      int64_t v[10] = {};
      for (int64_t& x : v) words >> x;
      *out = v[8] - v[9] * headers;
      return true;
    }
    return false;
  };
}

// The TCP sockets of the reading thread's namespace towards one of `ports`:
// the sum of their bytes received (download) or held by the peer (upload:
// acknowledged, plus selectively acknowledged segments), from the kernel's
// socket diagnostics. This is what reached the
// engine's sockets: the link's count runs ahead of it by whatever the
// kernel has not yet handed to the sockets, which a busy machine defers now
// and then for tens of milliseconds.
std::function<bool(int64_t*)> SocketBytes(const std::vector<int>& ports, bool download) {
  return [ports, download](int64_t* out) {
    const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return false;
    struct {
      nlmsghdr header;
      inet_diag_req_v2 request;
    } message = {};
    message.header.nlmsg_len = sizeof(message);
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_ext = 1 << (INET_DIAG_INFO - 1);
    message.request.idiag_states = ~0u;
    bool ok = send(fd, &message, sizeof(message), 0) == static_cast<ssize_t>(sizeof(message));
    int64_t sum = 0;
    std::vector<char> buffer(64 * 1024);
    for (bool done = !ok; !done;) {
      const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) {
        ok = false;
        break;
      }
      int left = static_cast<int>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, left);
           h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
          ok = h->nlmsg_type == NLMSG_DONE;
          done = true;
          break;
        }
        const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        if (std::find(ports.begin(), ports.end(), ntohs(m->id.idiag_dport)) == ports.end())
          continue;
        int length = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(*m)));
        for (auto* a = reinterpret_cast<rtattr*>(const_cast<inet_diag_msg*>(m) + 1);
             RTA_OK(a, length); a = RTA_NEXT(a, length)) {
          if (a->rta_type != INET_DIAG_INFO) continue;
          tcp_info info = {};
          memcpy(&info, RTA_DATA(a), std::min<size_t>(RTA_PAYLOAD(a), sizeof(info)));
          // An upload's peer holds what it acknowledged, and the segments
          // it acknowledged selectively past a hole.
          sum += download ? static_cast<int64_t>(info.tcpi_bytes_received)
                          : static_cast<int64_t>(info.tcpi_bytes_acked) +
                                static_cast<int64_t>(info.tcpi_sacked) * info.tcpi_snd_mss;
        }
      }
    }
    close(fd);
    *out = sum;
    return ok;
  };
}

struct Case {
  const char* name;
  int direction;  // 0 download, 1 upload
  int ports;      // servers (more than one: the multi-server form)
  // The engine's command line against the server's ports.
  std::function<std::vector<std::string>(const std::vector<int>&)> args;
  double capacity;  // payload bit/s the link carries at most
  int headers;      // per packet on the link
  bool fillsLink;   // the flow asks for more than the link carries
};

std::vector<std::string> TcpArgs(int port, int direction, int conns) {
  std::vector<std::string> args = varno_testing::TcpEngineArgs(
      ENGINE_PATH, NetnsPair::serverAddress(), port, direction, kTime, kNodata, conns);
  // 256 KiB socket buffers: a window that still fills the link (its queue
  // holds 20 ms, 125 kB). Uploads pause 2 ms after every message: 64 kB
  // messages allow 256 Mbit/s per connection, far above the link.
  args[10] = "256";
  if (direction == 1) args[14] = "64000";
  return args;
}

std::vector<std::string> UdpArgs(int port, int direction, long long bandwidth) {
  return varno_testing::UdpEngineArgs(ENGINE_PATH, NetnsPair::serverAddress(), port, direction,
                                      kTime, kNodata, kDatagram, bandwidth);
}

// The multi-server form: "-type T -public -w 256 -l 0", then per server
// "-t -n -P -multi i -s ADDRESS -p PORT".
std::vector<std::string> MultiArgs(int direction, const std::vector<int>& ports) {
  std::vector<std::string> args = {
      ENGINE_PATH, "-type", std::to_string(direction), "-public", "-w", "256", "-l", "0"};
  for (size_t i = 0; i < ports.size(); ++i) {
    for (const std::string& word :
         {std::string("-t"), std::to_string(kTime), std::string("-n"), std::to_string(kNodata),
          std::string("-P"), std::string("1"), std::string("-multi"), std::to_string(i),
          std::string("-s"), NetnsPair::serverAddress(), std::string("-p"),
          std::to_string(ports[i])}) {
      args.push_back(word);
    }
  }
  return args;
}

// The link's count over [from, to] shifted by up to `shift` ms either way:
// the smallest and the largest.
struct Range {
  double low, high;
};
// `earlier`: how much earlier still the span may lie (its lines may all
// have been printed late by as much).
Range CountRange(const NsSampler& link, int64_t from, int64_t to, int64_t shift,
                 int64_t earlier = 0) {
  Range r{1e300, -1e300};
  for (int64_t s = -shift - earlier; s <= shift; s += std::max<int64_t>(1, shift / 4)) {
    const auto end = link.At(to + s), start = link.At(from + s);
    r.low = std::min(r.low, end.first - start.second);
    r.high = std::max(r.high, end.second - start.first);
  }
  return r;
}

// How far `measured` lies outside [low, high], in % of the nearer end.
double OutsidePercent(double measured, const Range& r) {
  if (measured > r.high) return (measured - r.high) * 100.0 / std::max(r.high, 1.0);
  if (measured < r.low) return (measured - r.low) * 100.0 / std::max(r.low, 1.0);
  return 0;
}

// The engine's data connections in a case: one per server in the
// multi-server form, else its -P.
int Connections(const Case& c, const std::vector<int>& ports) {
  if (c.ports > 1) return c.ports;
  const std::vector<std::string> args = c.args(ports);
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "-P") return atoi(args[i + 1].c_str());
  return 1;
}

// `*harness_fault` gets what kept the samplers from giving a truth, if
// anything did; the case then judged nothing.
void RunCase(const Case& c, std::string* harness_fault) {
  SCOPED_TRACE(c.name);
  NetnsPair pair;
  VARNO_NEED_NETNS(pair);
  for (const auto& side : {std::make_pair(pair.client(), pair.clientIf()),
                           std::make_pair(pair.server(), pair.serverIf())}) {
    std::string out;
    ASSERT_TRUE(NetnsPair::RunIn(side.first,
                                 {"tc", "qdisc", "add", "dev", side.second, "root", "tbf", "rate",
                                  "50mbit", "burst", "25kb", "latency", "20ms"},
                                 &out))
        << out;
  }
  // The sending side's interface: its counters are what left its bucket.
  NsSampler link(c.direction == 0 ? pair.server() : pair.client(),
                 LinkPayload(c.direction == 0 ? pair.serverIf() : pair.clientIf(), c.headers));
  ASSERT_TRUE(link.ok()) << "cannot read the link's counters";
  varno_testing::ReferenceServer server(SERVER_PATH, c.ports, "", NetnsPair::serverAddress(),
                                        NetnsPair::In(pair.server(), {}));
  ASSERT_EQ(server.ports().size(), static_cast<size_t>(c.ports)) << server.process().errText();
  // TCP: what reached the engine's own sockets, line by line.
  const bool tcp = c.headers == kTcpHeaders;
  std::unique_ptr<NsSampler> sockets;
  if (tcp) {
    sockets =
        std::make_unique<NsSampler>(pair.client(), SocketBytes(server.ports(), c.direction == 0));
    ASSERT_TRUE(sockets->ok()) << "cannot read the sockets' counters";
  }
  const NsSampler& line_truth = tcp ? *sockets : link;
  ChildProcess engine(NetnsPair::In(pair.client(), c.args(server.ports())));
  varno_testing::ExpectCleanEnd(engine, kTime, kNodata);
  server.Finish();
  std::vector<varno_testing::ResultLine> lines = varno_testing::ResultLines(engine.lines());
  ASSERT_GE(lines.size(), static_cast<size_t>(kTime)) << engine.errText();
  const varno_testing::ResultLine& final_line = lines.back();
  ASSERT_EQ(final_line.kind, c.direction == 0 ? 2 : 5) << engine.errText();
  const varno_testing::EngineSpan span = varno_testing::SpanOf(lines);
  // Both truths must have been read over the whole run: a sampler that
  // kept nothing would make every line look wrong.
  for (const NsSampler* sampler : {&line_truth, static_cast<const NsSampler*>(&link)}) {
    if (!sampler->Covers(span.startMs, span.endMs, 200, harness_fault)) return;
  }

  // Progress lines: consecutive, adding up to the elapsed time, each within
  // 1.5 % of what reached the engine's sockets (TCP) or what the link
  // carried (UDP) over its span. (A single second may hold more than the
  // link passes in one: on a busy machine the kernel hands bytes to the
  // sockets late now and then, and the next line has them.)
  const bool per_line = varno_testing::kBuildFactor == 1.0;
  int elapsed = 0;
  double worst = 0, widest = 0, progress_bytes = 0;  // widest: of a truth range, %
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    const varno_testing::ResultLine& l = lines[i];
    EXPECT_EQ(l.kind, c.direction == 0 ? 1 : 3);
    elapsed += l.ms;
    EXPECT_EQ(l.totalMs, elapsed) << "line " << i;
    const double bytes = static_cast<double>(l.speed) * l.ms / 8000.0;
    progress_bytes += bytes;
    if (!per_line || l.ms < 500) continue;
    const int64_t to = span.startMs + l.totalMs;
    const Range truth = CountRange(line_truth, to - l.ms, to, span.uncertaintyMs);
    const double error = OutsidePercent(bytes, truth);
    EXPECT_LE(std::fabs(error), 1.5)
        << "line " << i << ": " << bytes << " bytes over " << l.ms << " ms, truth " << truth.low
        << " .. " << truth.high << ", link " << link.At(to).first - link.At(to - l.ms).first;
    worst = std::max(worst, std::fabs(error));
    widest = std::max(widest, (truth.high - truth.low) * 100.0 / std::max(truth.high, 1.0));
  }
  EXPECT_GE(final_line.ms, elapsed);
  EXPECT_GE(final_line.ms, kTime * 1000 - 100);

  // The final line: the progress lines' bytes, and the link's count over
  // the whole span (five seconds: a delivery deferred for tens of
  // milliseconds at its ends stays well inside the bound).
  const double final_bytes = static_cast<double>(final_line.speed) * final_line.ms / 8000.0;
  EXPECT_GE(final_bytes + final_line.ms / 8.0, progress_bytes);  // rounding: 1 bit/s per line
  // A sanitizer build's engine may print every line late by a good part of
  // its slack: its span may begin that much earlier than its lines say.
  const Range truth = CountRange(link, span.endMs - final_line.ms, span.endMs, span.uncertaintyMs,
                                 varno_testing::kSanitizerSlackMs / 10);
  const double final_error = OutsidePercent(final_bytes, truth);
  // The link counts every segment that left, resends too. A sanitizer
  // build acknowledges so late that a TCP sender resends what already
  // arrived (one run: the link 5.4 % above what the four connections had
  // acknowledged), so there a TCP upload's final has no truth here; the
  // bottleneck tests of fault_injection_test.cc check it against the
  // server's count in every build.
  const bool tcp_upload = c.direction == 1 && c.headers == kTcpHeaders;
  // A TCP download counts what its receive threads have read. In a
  // sanitizer build on a busy machine those threads may end the test behind
  // by what the sockets hold unread (one run: 450 kB, 1.5 %, over four
  // connections), which a plain build's threads never are; there the final
  // may fall short by up to one window (-w 256 KiB) per connection.
  const bool tcp_download = c.direction == 0 && c.headers == kTcpHeaders;
  double unread = 0;
  if (!per_line && tcp_download) unread = 256.0 * 1024 * Connections(c, server.ports());
  if (per_line || !tcp_upload) {
    const double short_by = std::max(0.0, truth.low - final_bytes);
    const double error = short_by > 0 && short_by <= unread ? 0 : final_error;
    EXPECT_LE(std::fabs(error), 1.5) << final_bytes << " bytes, link " << truth.low << " .. "
                                     << truth.high << ", unread allowed " << unread;
  }
  const double final_bps = final_bytes * 8000.0 / final_line.ms;
  // Nor above the link's capacity, in any build: a record covers the bytes
  // its collection read, however late the read ran (a TSan run on two busy
  // cores once put a 4-connection upload's final 3 % above it while the
  // final was stamped at the start of a held-up read).
  EXPECT_LE(final_bps, c.capacity * 1.015);
  // A flow that asks for more than the link carries uses it (a busy machine
  // may serve the bucket, the sender or the server late now and then).
  if (c.fillsLink) {
    EXPECT_GE(final_bps, c.capacity * 0.5);
  }
  printf(
      "%-30s lines %zu  worst line %+.3f %% (truth range %.2f %%)  final %+.3f %%  %.2f Mbit/s "
      "(link %.2f)\n",
      c.name, lines.size() - 1, worst, widest, final_error, final_bps / 1e6, c.capacity / 1e6);
}

TEST(ShapedLinkAccuracy, EveryLineMatchesWhatTheLinkCarriedThroughA50MbitLink) {
  const Case cases[] = {
      {"tcp download, 1 connection", 0, 1,
       [](const std::vector<int>& p) { return TcpArgs(p[0], 0, 1); }, kTcpGoodput, kTcpHeaders,
       true},
      {"tcp download, 4 connections", 0, 1,
       [](const std::vector<int>& p) { return TcpArgs(p[0], 0, 4); }, kTcpGoodput, kTcpHeaders,
       true},
      {"tcp upload, 1 connection", 1, 1,
       [](const std::vector<int>& p) { return TcpArgs(p[0], 1, 1); }, kTcpGoodput, kTcpHeaders,
       true},
      {"tcp upload, 4 connections", 1, 1,
       [](const std::vector<int>& p) { return TcpArgs(p[0], 1, 4); }, kTcpGoodput, kTcpHeaders,
       true},
      // Below the link's rate, and above it (the bucket drops the excess).
      {"udp download, 40 Mbit/s", 0, 1,
       [](const std::vector<int>& p) { return UdpArgs(p[0], 0, 40000000); }, kUdpGoodput,
       kUdpHeaders, false},
      {"udp upload, 60 Mbit/s", 1, 1,
       [](const std::vector<int>& p) { return UdpArgs(p[0], 1, 60000000); }, kUdpGoodput,
       kUdpHeaders, true},
      {"multi download, 3 servers", 0, 3, [](const std::vector<int>& p) { return MultiArgs(0, p); },
       kTcpGoodput, kTcpHeaders, true},
  };
  for (const Case& c : cases) {
    // A harness fault (a sampler starved on a busy machine) is retried once
    // and then reported as such.
    std::string fault;
    for (int attempt = 0; attempt < 2; ++attempt) {
      fault.clear();
      RunCase(c, &fault);
      if (fault.empty()) break;
      printf("%s: harness fault, no truth: %s\n", c.name, fault.c_str());
    }
    EXPECT_EQ(fault, "") << c.name << ": harness fault, no truth to judge by";
  }
}

}  // namespace
