// The engine against varno-server across a veth link between two network
// namespaces, with faults made on the link: nftables rules on the server's
// input (drop: a silent server; reject with tcp reset) and a tbf
// bottleneck. Every run must end by itself within its time bound (time +
// no-data time-out + 2 s), with exit status 0 and the events the fault
// calls for, never a crash or a hang.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/tests/e2e_support.h"
#include "platform/testing/netns_pair.h"

namespace {

using e2e::ChildProcess;
using netns::NetnsPair;

constexpr int kDownload = 0;
constexpr int kUpload = 1;

// One namespace pair with varno-server listening on the server side and a
// filter table ready for rules on the server's input.
class FaultNet {
 public:
  FaultNet() {
    if (!pair.ok()) return;
    std::string out;
    m_filter = NetnsPair::RunIn(pair.server(), {"nft", "add", "table", "inet", "varno"}, &out) &&
               NetnsPair::RunIn(pair.server(),
                                {"nft", "add", "chain", "inet", "varno", "input",
                                 "{ type filter hook input priority 0 ; policy accept ; }"},
                                &out);
    if (!m_filter) m_error = "nft: " + out;
    server = std::make_unique<ChildProcess>(NetnsPair::In(
        pair.server(), {SERVER_PATH, "-a", NetnsPair::serverAddress(), "-p", "0", "--exit-after",
                        "120", "--summary", dir.path() + "/summary.json"}));
    e2e::Line l = server->WaitForLine(
        [](const std::string& t) { return t.rfind("listening ", 0) == 0; }, 10000);
    size_t colon = l.text.rfind(':');
    if (colon != std::string::npos) port = atoi(l.text.c_str() + colon + 1);
  }
  // Ready when the pair, the filter table and the server are.
  bool ready(std::string* why) const {
    if (!m_error.empty()) *why = m_error;
    if (port <= 0) *why += " varno-server did not start: " + server->errText();
    return m_filter && port > 0;
  }

  // Adds "RULE..." to the server's input chain, with a counter.
  bool Rule(std::vector<std::string> words) {
    words.insert(words.begin(), {"nft", "add", "rule", "inet", "varno", "input"});
    std::string out;
    bool ok = NetnsPair::RunIn(pair.server(), words, &out);
    EXPECT_TRUE(ok) << out;
    return ok;
  }

  // Packets counted by the rules of the server's input chain.
  long Counted() {
    std::string out;
    NetnsPair::RunIn(pair.server(), {"nft", "list", "chain", "inet", "varno", "input"}, &out);
    long total = 0;
    for (size_t at = out.find("packets "); at != std::string::npos;
         at = out.find("packets ", at + 1)) {
      total += atol(out.c_str() + at + 8);
    }
    return total;
  }

  std::unique_ptr<ChildProcess> Engine(int direction, int time, int nodata, int conns) {
    return std::make_unique<ChildProcess>(
        NetnsPair::In(pair.client(), e2e::TcpEngineArgs(ENGINE_PATH, NetnsPair::serverAddress(),
                                                        port, direction, time, nodata, conns)));
  }

  NetnsPair pair;
  e2e::TempDir dir;
  std::unique_ptr<ChildProcess> server;
  int port = 0;

 private:
  bool m_filter = false;
  std::string m_error;
};

#define VARNO_FAULT_NET(net)               \
  VARNO_NEED_NETNS((net).pair);            \
  do {                                     \
    std::string why;                       \
    ASSERT_TRUE((net).ready(&why)) << why; \
  } while (0)

// Ended by itself with status 0 within time + nodata + 2 s (and a little
// for the process start inside the namespace).
void ExpectEndsInTime(ChildProcess& engine, int time, int nodata) {
  int status = engine.Wait((time + nodata + 15) * 1000);
  ASSERT_NE(status, -1) << "engine hung";
  ASSERT_TRUE(WIFEXITED(status)) << "engine died: " << status << "\n" << engine.errText();
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_LE(engine.elapsedMs(), (time + nodata + 2) * 1000 + 1000);
  EXPECT_EQ(engine.errText().find("Sanitizer"), std::string::npos) << engine.errText();
}

// Gave up for lack of data: no final line, the no-flow stop in the log.
void ExpectNoFlowEnd(ChildProcess& engine) {
  for (const e2e::ResultLine& r : e2e::ResultLines(engine.lines())) {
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
  auto download = net.Engine(kDownload, time, nodata, 2);
  auto upload = net.Engine(kUpload, time, nodata, 2);
  for (auto* engine : {download.get(), upload.get()}) {
    ExpectEndsInTime(*engine, time, nodata);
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
  auto download = net.Engine(kDownload, time, nodata, 2);
  auto upload = net.Engine(kUpload, time, nodata, 2);
  ASSERT_FALSE(download->WaitForLine(IsResult, 10000).text.empty()) << download->errText();
  ASSERT_FALSE(upload->WaitForLine(IsResult, 10000).text.empty()) << upload->errText();
  std::vector<std::string> words = {"tcp", "dport", std::to_string(net.port), "counter"};
  words.insert(words.end(), rule.begin(), rule.end());
  ASSERT_TRUE(net.Rule(words));
  for (auto* engine : {download.get(), upload.get()}) {
    ExpectEndsInTime(*engine, time, nodata);
    ExpectNoFlowEnd(*engine);
    // Some data was measured before the fault.
    bool data = false;
    for (const e2e::ResultLine& r : e2e::ResultLines(engine->lines())) data |= r.speed > 0;
    EXPECT_TRUE(data);
  }
  EXPECT_GT(net.Counted(), 0) << "the rule never applied";
}

TEST(FaultInjection, ServerSilentMidTest) { FaultMidTest({"drop"}); }
TEST(FaultInjection, ServerResetsMidTest) { FaultMidTest({"reject", "with", "tcp", "reset"}); }

// A 50 Mbit/s token bucket on the link's sending side: the final average
// is within 10 % of it (TCP/IP and Ethernet headers take about 4.5 %).
void Bottleneck(int direction) {
  FaultNet net;
  VARNO_FAULT_NET(net);
  const bool down = direction == kDownload;
  const std::string& ns = down ? net.pair.server() : net.pair.client();
  const std::string& dev = down ? net.pair.serverIf() : net.pair.clientIf();
  std::string out;
  ASSERT_TRUE(NetnsPair::RunIn(ns,
                               {"tc", "qdisc", "add", "dev", dev, "root", "tbf", "rate", "50mbit",
                                "burst", "32kbit", "latency", "50ms"},
                               &out))
      << out;
  const int time = 4, nodata = 3;
  auto engine = net.Engine(direction, time, nodata, 2);
  ExpectEndsInTime(*engine, time, nodata);
  std::vector<e2e::ResultLine> lines = e2e::ResultLines(engine->lines());
  ASSERT_FALSE(lines.empty());
  const e2e::ResultLine& final_line = lines.back();
  ASSERT_EQ(final_line.kind, down ? 2 : 5) << engine->errText();
  EXPECT_NEAR(static_cast<double>(final_line.average), 50e6, 5e6);
  printf("[ figure   ] %s through 50 Mbit/s: %lld bit/s\n", down ? "download" : "upload",
         final_line.average);
}

TEST(FaultInjection, DownloadThroughA50MbitBottleneck) { Bottleneck(kDownload); }
TEST(FaultInjection, UploadThroughA50MbitBottleneck) { Bottleneck(kUpload); }

}  // namespace
