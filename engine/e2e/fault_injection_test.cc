// The engine against varno-server across a veth link between two network
// namespaces, with faults made on the link: nftables rules on the server's
// input (drop: a silent server; reject with tcp reset; a random 5 % of the
// datagrams dropped) and a tbf bottleneck. Every run must end by itself within its time bound (time
// + no-data time-out + 2 s), with exit status 0 and the events the fault calls for, never a crash
// or a hang.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "engine/testing/e2e_support.h"
#include "engine/testing/reference_server.h"
#include "testing/netns_pair.h"

namespace {

using varno_testing::ChildProcess;
using varno_testing::NetnsPair;

constexpr int kDownload = 0;
constexpr int kUpload = 1;

// One namespace pair with varno-server listening on `ports` ports on the
// server side and a filter table ready for rules on the server's input.
class FaultNet {
 public:
  explicit FaultNet(int ports = 1, const std::string& cap = "") {
    if (!pair.ok()) return;
    std::string out;
    filter_ = NetnsPair::RunIn(pair.server(), {"nft", "add", "table", "inet", "varno"}, &out) &&
              NetnsPair::RunIn(pair.server(),
                               {"nft", "add", "chain", "inet", "varno", "input",
                                "{ type filter hook input priority 0 ; policy accept ; }"},
                               &out);
    if (!filter_) error_ = "nft: " + out;
    server = std::make_unique<varno_testing::ReferenceServer>(
        SERVER_PATH, ports, cap, NetnsPair::serverAddress(), NetnsPair::In(pair.server(), {}));
    port = server->port();
  }
  // Ready when the pair, the filter table and the server are.
  bool ready(std::string* why) {
    if (!error_.empty()) *why = error_;
    if (port <= 0) *why += " varno-server did not start: " + server->process().errText();
    return filter_ && port > 0;
  }

  // Appends "WORDS..." to the server's input chain.
  bool Rule(std::vector<std::string> words) {
    words.insert(words.begin(), {"nft", "add", "rule", "inet", "varno", "input"});
    std::string out;
    bool ok = NetnsPair::RunIn(pair.server(), words, &out);
    EXPECT_TRUE(ok) << out;
    return ok;
  }
  // The packet counters of the chain's rules, in rule order.
  std::vector<long> Counters() {
    std::string out;
    NetnsPair::RunIn(pair.server(), {"nft", "list", "chain", "inet", "varno", "input"}, &out);
    std::vector<long> counts;
    for (size_t at = out.find("packets "); at != std::string::npos;
         at = out.find("packets ", at + 1)) {
      counts.push_back(atol(out.c_str() + at + 8));
    }
    return counts;
  }
  long Counted() {
    long total = 0;
    for (long n : Counters()) total += n;
    return total;
  }

  std::unique_ptr<ChildProcess> Engine(const std::vector<std::string>& args) {
    return std::make_unique<ChildProcess>(NetnsPair::In(pair.client(), args));
  }
  // `window`: the engine's socket buffer sizes (-w; 0 leaves them alone).
  std::unique_ptr<ChildProcess> TcpEngine(int direction, int time, int nodata, int conns,
                                          int window = 0) {
    std::vector<std::string> args = varno_testing::TcpEngineArgs(
        ENGINE_PATH, NetnsPair::serverAddress(), port, direction, time, nodata, conns);
    auto w = std::find(args.begin(), args.end(), "-w");
    if (w != args.end()) *(w + 1) = std::to_string(window);
    return Engine(args);
  }

  NetnsPair pair;
  std::unique_ptr<varno_testing::ReferenceServer> server;
  int port = 0;

 private:
  bool filter_ = false;
  std::string error_;
};

#define VARNO_FAULT_NET(net)               \
  VARNO_NEED_NETNS((net).pair);            \
  do {                                     \
    std::string why;                       \
    ASSERT_TRUE((net).ready(&why)) << why; \
  } while (0)

// Gave up for lack of data: no final line, the no-flow stop in the log.
void ExpectNoFlowEnd(ChildProcess& engine) {
  for (const varno_testing::ResultLine& r : varno_testing::ResultLines(engine.lines())) {
    EXPECT_TRUE(r.kind == 1 || r.kind == 3) << "final line after a fault: " << r.kind;
  }
  EXPECT_NE(engine.errText().find("EUdpStopType_NoFlow"), std::string::npos);
}

bool IsResult(const std::string& t) { return t.rfind("tstp::", 0) == 0; }

// The server drops everything from the start: no connection is ever made.
TEST(FaultInjection, SilentServerFromTheStart) {
  FaultNet net;
  VARNO_FAULT_NET(net);
  ASSERT_TRUE(net.Rule({"tcp", "dport", std::to_string(net.port), "counter", "drop"}));
  const int time = 3, nodata = 3;
  auto download = net.TcpEngine(kDownload, time, nodata, 2);
  auto upload = net.TcpEngine(kUpload, time, nodata, 2);
  for (auto* engine : {download.get(), upload.get()}) {
    varno_testing::ExpectCleanEnd(*engine, time, nodata);
    ExpectNoFlowEnd(*engine);
  }
  EXPECT_GT(net.Counted(), 0) << "the rule never applied";
}

// Data flows, then the server goes silent (every packet to it dropped), or
// answers everything with a reset: the tests give up after the no-data
// time-out, before their time is over.
void FaultMidTest(const std::vector<std::string>& rule) {
  FaultNet net;
  VARNO_FAULT_NET(net);
  const int time = 8, nodata = 2;
  auto download = net.TcpEngine(kDownload, time, nodata, 2);
  auto upload = net.TcpEngine(kUpload, time, nodata, 2);
  ASSERT_FALSE(download->WaitForLine(IsResult, 10000).text.empty()) << download->errText();
  ASSERT_FALSE(upload->WaitForLine(IsResult, 10000).text.empty()) << upload->errText();
  std::vector<std::string> words = {"tcp", "dport", std::to_string(net.port), "counter"};
  words.insert(words.end(), rule.begin(), rule.end());
  ASSERT_TRUE(net.Rule(words));
  for (auto* engine : {download.get(), upload.get()}) {
    varno_testing::ExpectCleanEnd(*engine, time, nodata);
    ExpectNoFlowEnd(*engine);
    // Some data was measured before the fault.
    bool data = false;
    for (const varno_testing::ResultLine& r : varno_testing::ResultLines(engine->lines()))
      data |= r.speed > 0;
    EXPECT_TRUE(data);
  }
  EXPECT_GT(net.Counted(), 0) << "the rule never applied";
}

TEST(FaultInjection, ServerSilentMidTest) { FaultMidTest({"drop"}); }
TEST(FaultInjection, ServerResetsMidTest) { FaultMidTest({"reject", "with", "tcp", "reset"}); }

// A 50 Mbit/s token bucket (4 ms of traffic) on the link's sending side:
// the final average is what the server counted over the engine's span
// (within 3 %), and no more than the link passes (TCP/IP and Ethernet
// headers take about 4.5 % of it). The engine's 256 kB socket buffers keep
// the bytes between the server's count and the engine's (socket buffers
// and the bucket's queue) few and steady: a window of 256 kB still fills
// the link. The link is not always full: a busy machine serves the
// bucket's timer late now and then, so the lower bound only shows that the
// flow used it.
void Bottleneck(int direction) {
  FaultNet net;
  VARNO_FAULT_NET(net);
  const bool down = direction == kDownload;
  const std::string& ns = down ? net.pair.server() : net.pair.client();
  const std::string& dev = down ? net.pair.serverIf() : net.pair.clientIf();
  std::string out;
  ASSERT_TRUE(NetnsPair::RunIn(ns,
                               {"tc", "qdisc", "add", "dev", dev, "root", "tbf", "rate", "50mbit",
                                "burst", "25kb", "latency", "20ms"},
                               &out))
      << out;
  const int time = 4, nodata = 3;
  auto engine = net.TcpEngine(direction, time, nodata, 2, 262144);
  varno_testing::ExpectCleanEnd(*engine, time, nodata);
  std::vector<varno_testing::PortConnection> served = net.server->Finish();
  std::vector<varno_testing::ResultLine> lines = varno_testing::ResultLines(engine->lines());
  ASSERT_GE(lines.size(), 2u);
  const varno_testing::ResultLine& final_line = lines.back();
  ASSERT_EQ(final_line.kind, down ? 2 : 5) << engine->errText();
  std::vector<const varno_testing::ServerConnection*> connections;
  connections.reserve(served.size());
  for (const varno_testing::PortConnection& c : served) connections.push_back(&c.connection);
  const varno_testing::EngineSpan span = varno_testing::SpanOf(lines);
  const varno_testing::ServerCount count =
      varno_testing::CountOver(connections, span, down ? 1 : 2);
  const double server_bps = count.bytes * 8000.0 / final_line.ms;
  const double slack_bps = count.timingSlack * 8000.0 / final_line.ms;
  const double average = static_cast<double>(final_line.average);
  EXPECT_NEAR(average, server_bps, 0.03 * server_bps + slack_bps)
      << "span uncertainty " << span.uncertaintyMs << " ms";
  EXPECT_LE(average, 50e6 * 1.01);
  EXPECT_GE(average, 25e6);
  printf("[ figure   ] %s through 50 Mbit/s: engine %lld bit/s, server %.0f bit/s\n",
         down ? "download" : "upload", final_line.average, server_bps);
}

TEST(FaultInjection, DownloadThroughA50MbitBottleneck) { Bottleneck(kDownload); }
TEST(FaultInjection, UploadThroughA50MbitBottleneck) { Bottleneck(kUpload); }

// A random 5 % of the upload datagrams dropped on the server's input: the
// loss the server reports to the engine (its summary record, logged as it
// is sent) matches what the rule dropped within half a point.
TEST(FaultInjection, FivePercentUdpLoss) {
  FaultNet net;
  VARNO_FAULT_NET(net);
  const std::string port = std::to_string(net.port);
  ASSERT_TRUE(net.Rule({"udp", "dport", port, "counter"}));
  ASSERT_TRUE(net.Rule(
      {"udp", "dport", port, "numgen", "random", "mod", "100", "<", "5", "counter", "drop"}));
  const int time = 4, nodata = 3;
  auto engine = net.Engine(varno_testing::UdpEngineArgs(
      ENGINE_PATH, NetnsPair::serverAddress(), net.port, kUpload, time, nodata, 1000, 10000000));
  varno_testing::ExpectCleanEnd(*engine, time, nodata);
  std::vector<varno_testing::ResultLine> lines = varno_testing::ResultLines(engine->lines());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().kind, 5) << engine->errText();
  const std::vector<long> counters = net.Counters();
  ASSERT_EQ(counters.size(), 2u);
  ASSERT_GT(counters[0], 1000);
  const double dropped = static_cast<double>(counters[1]) / counters[0];
  net.server->Finish();
  const std::string log = net.server->process().errText();
  std::smatch m;
  std::regex total(R"(summary .* total bytes=\d+ ms=\d+ packets=(\d+) lost=(\d+))");
  ASSERT_TRUE(std::regex_search(log, m, total)) << log;
  const double reported = std::stod(m[2]) / std::stod(m[1]);
  printf("[ figure   ] 5 %% rule: dropped %.2f %%, reported %.2f %% of %ld datagrams\n",
         100 * dropped, 100 * reported, counters[0]);
  EXPECT_NEAR(reported, dropped, 0.005);
  EXPECT_NEAR(dropped, 0.05, 0.02);
}

// Ten servers of one multi-server download, three of them silent and three
// answering with resets: the test ends on time with its final line, and its
// figures come from the four healthy servers (each capped at 50 Mbit/s).
TEST(FaultInjection, TenServersThreeSilentThreeResetting) {
  FaultNet net(10, "50M");
  VARNO_FAULT_NET(net);
  const std::vector<int> ports = net.server->ports();
  ASSERT_EQ(ports.size(), 10u);
  for (int i = 0; i < 6; ++i) {
    std::vector<std::string> rule = {"tcp", "dport", std::to_string(ports[i]), "counter"};
    if (i < 3) {
      rule.push_back("drop");
    } else {
      rule.insert(rule.end(), {"reject", "with", "tcp", "reset"});
    }
    ASSERT_TRUE(net.Rule(rule));
  }
  const int time = 3, nodata = 3;
  std::vector<std::string> args = {ENGINE_PATH, "-type",
                                   "0",         "-public",
                                   "-t",        std::to_string(time),
                                   "-n",        std::to_string(nodata),
                                   "-w",        "0",
                                   "-P",        "1",
                                   "-l",        "0"};
  for (size_t i = 0; i < ports.size(); ++i) {
    for (const std::string& word :
         {std::string("-multi"), std::to_string(i), std::string("-s"), NetnsPair::serverAddress(),
          std::string("-p"), std::to_string(ports[i])}) {
      args.push_back(word);
    }
  }
  auto engine = net.Engine(args);
  varno_testing::ExpectCleanEnd(*engine, time, nodata);
  std::vector<varno_testing::ResultLine> lines = varno_testing::ResultLines(engine->lines());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().kind, 2) << engine->errText();
  printf("[ figure   ] ten servers, six faulty: %lld bit/s\n", lines.back().average);
  EXPECT_NEAR(static_cast<double>(lines.back().average), 4 * 50e6, 0.15 * 4 * 50e6);
  const std::vector<long> counters = net.Counters();
  ASSERT_EQ(counters.size(), 6u);
  for (long n : counters) EXPECT_GT(n, 0) << "a rule never applied";
}

}  // namespace
