// varno-runner's latency and retransmit figures on a link nobody here wrote
// (testing/third_link.sh: Debian's tbf for the rate, here with a deep
// queue, vde_switch and wirefilter for the delay and a loss), run as a
// person runs it in the link's client namespace, against captures at both
// ends of the link (tcpdump in the client's and the server's namespace)
// and tc's own drop count:
//  - idle latency against the set round trip, within 2 ms or 5 %;
//  - each second's loaded latency (the median of the handshakes begun in
//    it) against the same handshakes in the client's capture, SYN out to
//    SYN-ACK in: the set round trip plus what the SYN waited in tbf's queue
//    (the server's capture shows that wait), within 10 % and a ms of the
//    host's own time;
//  - each second's retransmits and the total against the data segments
//    the client sent again (its capture), each a repair of one that never
//    reached the server (the server's capture: tbf's drops, which tc
//    counts, and wirefilter's losses) or a spurious one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "engine/testing/reference_server.h"
#include "testing/third_link.h"
#include "testing/time_scale.h"
#include "tools/runner/testing/retransmit_truth.h"
#include "tools/runner/testing/runner_lines.h"

namespace {

using varno_testing::ThirdLink;
using varno_testing::ThirdLinkSettings;

struct Packet {
  double wallMs;
  bool fromClient;
  int clientPort;
  int flags;
  uint32_t seq;
  int payload;
};
constexpr int kSyn = 0x02, kRst = 0x04, kAck = 0x10;

// The TCP packets to or from the server's `port` in a capture, by the
// capture reader beside the link's script.
bool ReadCapture(const std::string& pcap, int port, std::vector<Packet>* out, std::string* error) {
  std::string text;
  if (varno_testing::Run({"/usr/bin/python3", VARNO_TESTING_SOURCE_DIR "/pcap_segments.py", pcap,
                          std::to_string(port)},
                         &text, 60000) != 0) {
    *error = text;
    return false;
  }
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    long long us = 0;
    char src[32], dst[32];
    int sport = 0, dport = 0, flags = 0, payload = 0;
    unsigned long seq = 0;
    if (sscanf(line.c_str(), "%lld %31s %d %31s %d %d %lu %d", &us, src, &sport, dst, &dport,
               &flags, &seq, &payload) != 8)
      continue;
    const bool up = ThirdLink::clientAddress() == src;
    out->push_back(
        {us / 1000.0, up, up ? sport : dport, flags, static_cast<uint32_t>(seq), payload});
  }
  return true;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Case {
  const char* id;
  const char* name;
  ThirdLinkSettings link;
  bool queueFills;  // the upload holds tbf's queue full: handshakes wait most of it
};

void RunCase(const Case& c) {
  SCOPED_TRACE(c.name);
  for (const char* tool : {"tcpdump", "vde_switch", "wirefilter", "tc", "python3"}) {
    if (varno_testing::Tool(tool).find('/') == std::string::npos)
      GTEST_SKIP() << "skipped: " << tool << " is not installed";
  }
  ThirdLink link(c.link);
  VARNO_NEED_NAMESPACED(link, "no tbf + wirefilter link on this machine");
  varno_testing::ReferenceServer server(SERVER_PATH, 1, "", ThirdLink::serverAddress(),
                                        varno_testing::NetnsPair::In(link.server(), {}));
  ASSERT_GT(server.port(), 0) << server.process().errText();
  const std::string sent = link.dir() + "/client.pcap", got = link.dir() + "/server.pcap";
  std::string error;
  ASSERT_TRUE(link.Capture("c", sent, &error)) << error;
  ASSERT_TRUE(link.Capture("s", got, &error)) << error;
  const int64_t tbfBefore = link.QdiscDropped(true);
  const varno_testing::RunnerRun run = varno_testing::RunRunnerIn(
      RUNNER_PATH, link.client(),
      {"tcp-up", "--server", ThirdLink::serverAddress() + ":" + std::to_string(server.port()),
       "--time", "6"},
      link.dir() + "/up.ndjson", varno_testing::ScaledMs(60000));
  server.Finish();
  const int64_t tbfDropped = link.QdiscDropped(true) - tbfBefore;
  EXPECT_EQ(link.StopCaptures(), 0) << "a capture lost packets: its truth is short";
  ASSERT_TRUE(run.ok) << run.output;
  ASSERT_GE(tbfBefore, 0) << "tc -s qdisc could not be read";

  std::vector<Packet> client, atServer;
  ASSERT_TRUE(ReadCapture(sent, server.port(), &client, &error)) << error;
  ASSERT_TRUE(ReadCapture(got, server.port(), &atServer, &error)) << error;

  // The ports that carried data up are the upload's; the others the probes'.
  std::set<int> upload;
  for (const Packet& p : client) {
    if (p.fromClient && p.payload > 0) upload.insert(p.clientPort);
  }
  // Each probe's handshake: SYN out and SYN-ACK in at the client, SYN in at
  // the server; the server's answer (a SYN-ACK, or a reset once it no longer
  // listens) ends it.
  std::map<int, double> synOut, synAckIn, answerIn, synIn;
  for (const Packet& p : client) {
    if (upload.count(p.clientPort) != 0) continue;
    if (p.fromClient && p.flags & kSyn && !(p.flags & kAck)) synOut.emplace(p.clientPort, p.wallMs);
    if (!p.fromClient && p.flags & kSyn && p.flags & kAck) synAckIn.emplace(p.clientPort, p.wallMs);
    if (!p.fromClient && p.flags & (kSyn | kRst)) answerIn.emplace(p.clientPort, p.wallMs);
  }
  for (const Packet& p : atServer) {
    if (upload.count(p.clientPort) == 0 && p.fromClient && p.flags & kSyn && !(p.flags & kAck))
      synIn.emplace(p.clientPort, p.wallMs);
  }
  // Handshakes that completed within the probe's 1 s: (begun at, took,
  // the SYN's wait beyond the set one-way delay); the readings of the
  // connections' state follow each handshake's end.
  const double oneWay = c.link.delayMs;
  std::vector<std::tuple<double, double, double>> handshakes;
  std::vector<double> readings;
  for (const auto& [port, out] : synOut) {
    const auto answer = answerIn.find(port);
    readings.push_back(answer != answerIn.end() && answer->second - out < 1000 ? answer->second
                                                                               : out + 1000);
    const auto in = synAckIn.find(port);
    if (in == synAckIn.end() || in->second - out >= 1000) continue;
    const auto arrived = synIn.find(port);
    const double wait = arrived == synIn.end() ? -1 : arrived->second - out - oneWay;
    handshakes.emplace_back(out, in->second - out, wait);
  }
  std::sort(readings.begin(), readings.end());
  std::sort(handshakes.begin(), handshakes.end());

  // Idle: the set round trip.
  const double rtt = 2.0 * c.link.delayMs;
  EXPECT_NEAR(run.idleMs, rtt, std::max(2.0, 0.05 * rtt)) << run.output;

  // Loaded, each second: the median of the handshakes begun in it. A
  // handshake's start is the runner's whole-ms stamp, the capture's SYN a
  // moment later: one within 2 ms of an edge may be on either side, so the
  // truth is the span of the medians with and without those.
  std::string table = "second from_ms to_ms loaded_ms truth_ms syn_wait_ms\n";
  int loadedCompared = 0;
  double longest = 0;
  auto loadedCheck = [&](const std::string& label, double runnerMs, int64_t from, int64_t to) {
    if (std::isnan(runnerMs)) return;
    std::vector<double> sure, all, waits;
    for (const auto& [at, took, wait] : handshakes) {
      if (at < from - 2 || at >= to + 2) continue;
      all.push_back(took);
      if (at >= from + 2 && at < to - 2) sure.push_back(took);
      if (wait >= 0) waits.push_back(wait);
      longest = std::max(longest, took);
    }
    ASSERT_FALSE(all.empty()) << label << ": the runner has a handshake the capture has not";
    double low = Median(all), high = low;
    if (!sure.empty()) {
      low = std::min(low, Median(sure));
      high = std::max(high, Median(sure));
    }
    char line[200];
    snprintf(line, sizeof(line), "%s %lld %lld %.2f %.2f-%.2f %.1f\n", label.c_str(),
             static_cast<long long>(from), static_cast<long long>(to), runnerMs, low, high,
             waits.empty() ? -1.0 : Median(waits));
    table += line;
    EXPECT_GE(runnerMs, low - 0.1 * low - 1.0) << label;
    EXPECT_LE(runnerMs, high + 0.1 * high + 1.0) << label;
    ++loadedCompared;
  };
  for (size_t i = 0; i < run.seconds.size(); ++i) {
    const varno_testing::RunnerSecond& s = run.seconds[i];
    loadedCheck(std::to_string(i + 1), s.loadedMs, s.reportMs - s.intervalMs, s.reportMs);
  }
  const int64_t last = run.finalReportMs, first = last - static_cast<int64_t>(run.durationS * 1000);
  loadedCheck("total", run.loadedMs, first, last);
  printf("%s\n%sidle %.2f ms (set %.0f ms)\n", c.name, table.c_str(), run.idleMs, rtt);
  EXPECT_GE(loadedCompared, 5) << table;
  if (c.queueFills) {
    // The queue the upload built shows in what the capture saw.
    EXPECT_GT(longest, rtt + 0.5 * c.link.queueMs) << table;
  }

  // Retransmits. The client's capture sees its kernel's segments before the
  // device cuts them to the MSS: cut them here as it will, into the
  // segments the server's capture has.
  int mss = 0;
  for (const Packet& p : atServer) {
    if (p.fromClient && upload.count(p.clientPort) != 0) mss = std::max(mss, p.payload);
  }
  ASSERT_GT(mss, 0) << "the server's capture has none of the upload";
  std::map<std::pair<int, uint32_t>, int> arrivals;
  for (const Packet& p : atServer) {
    if (p.fromClient && p.payload > 0 && upload.count(p.clientPort) != 0)
      ++arrivals[{p.clientPort, p.seq}];
  }
  std::map<std::pair<int, uint32_t>, std::vector<size_t>> sends;
  std::vector<varno_testing::LinkSegment> segments;
  for (const Packet& p : client) {
    if (!p.fromClient || p.payload <= 0 || upload.count(p.clientPort) == 0) continue;
    for (int off = 0; off < p.payload; off += mss) {
      const uint32_t seq = p.seq + static_cast<uint32_t>(off);
      sends[{p.clientPort, seq}].push_back(segments.size());
      segments.push_back({p.wallMs, p.clientPort, seq, std::min(mss, p.payload - off), false});
    }
  }
  // A segment sent n times that reached the server m times: its first n - m
  // sendings were lost on the way.
  int unmatched = 0;
  for (const auto& [key, count] : arrivals) unmatched += sends.count(key) == 0 ? count : 0;
  EXPECT_EQ(unmatched, 0) << "segments at the server that the client's capture did not cut so";
  for (const auto& [key, indices] : sends) {
    const auto a = arrivals.find(key);
    const int reached = a == arrivals.end() ? 0 : a->second;
    for (int k = 0; k + reached < static_cast<int>(indices.size()); ++k)
      segments[indices[static_cast<size_t>(k)]].dropped = true;
  }
  const varno_testing::RetransmitTruth truth(segments);

  // The slack: a resend's way from the kernel's count to the capture and
  // a SYN-ACK's from the capture to the reading: as on the emulated link
  // (tools/runner/latency_link_test.cc), 100 ms.
  const double slack = 100;
  int compared = 0;
  const std::string rtable =
      varno_testing::ExpectRetransmits(truth, readings, slack, run, &compared);
  printf(
      "%s%d data segments lost (tbf dropped %lld packets up), %d repaired, %d spurious "
      "resends, %d never repaired; mss %d\n",
      rtable.c_str(), truth.drops(), static_cast<long long>(tbfDropped), truth.repairs(),
      truth.spurious(), truth.unrepaired(), mss);
  // The first second and the total have no figure when the runner's first
  // reading of the connections came after the measured time began (null:
  // nothing read their counters at its start).
  EXPECT_GE(compared, 3) << rtable;
  EXPECT_GE(truth.drops(), 10) << "a link that dropped next to nothing tells nothing";
  EXPECT_LE(truth.spurious(), 3 + truth.repairs() / 10) << rtable;
  // The packets the client sent up that the server's capture misses (the
  // data segments above, and handshakes, acknowledgements and ends) are
  // those tbf dropped, and wirefilter's losses beside them.
  int64_t bare = 0;
  for (const Packet& p : client) bare += p.fromClient && p.payload == 0 ? 1 : 0;
  for (const Packet& p : atServer) bare -= p.fromClient && p.payload == 0 ? 1 : 0;
  const int64_t lostUp = truth.drops() + bare;
  printf("packets lost up: %lld (tbf dropped %lld)\n", static_cast<long long>(lostUp),
         static_cast<long long>(tbfDropped));
  if (c.link.lossPercent == 0) {
    EXPECT_EQ(tbfDropped, lostUp);
  } else {
    EXPECT_LE(tbfDropped, lostUp);
  }
}

// 20 Mbit/s, a round trip of 50 ms, 300 ms of queue in tbf: cubic (set in
// both hosts' namespaces) fills it until it drops; with 1 % loss each way
// (and the machine's own congestion control) most of the drops are
// wirefilter's.
const Case kCases[] = {
    {"Queue300_Cubic",
     "upload, 20 Mbit/s, RTT 50 ms, 300 ms queue, cubic",
     {20, 25, 0, 0, "cubic", 300},
     true},
    {"Queue300_Loss1",
     "upload, 20 Mbit/s, RTT 50 ms, 300 ms queue, 1 % loss",
     {20, 25, 0, 1, "", 300},
     false},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class LatencyThirdLink : public ::testing::TestWithParam<Case> {};

TEST_P(LatencyThirdLink, RunnerFiguresFollowTheCaptures) { RunCase(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Links, LatencyThirdLink, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.id; });

}  // namespace
