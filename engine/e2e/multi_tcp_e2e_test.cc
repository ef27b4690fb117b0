// The engine executable's multi form against several varno-server
// instances on loopback: the combined figures against the servers' own
// counts, a server that is down, entries of different lengths, and ten
// servers on one host.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "engine/testing/e2e_support.h"
#include "engine/testing/loopback_peer.h"
#include "engine/testing/reference_server.h"

namespace {

using varno_testing::ChildProcess;
using varno_testing::ReferenceServer;
using varno_testing::ResultLine;

constexpr int kDownload = 0;
constexpr int kUpload = 1;

struct EntrySpec {
  int port;
  int conns;
  int time;
  int nodata;
};

// "-type T -public -w 0 -l L", then per entry "-t -n -P" (they reach the
// entries whose "-multi" follows) and "-multi i -s 127.0.0.1 -p PORT".
std::vector<std::string> MultiArgs(int type, int packetsize,
                                   const std::vector<EntrySpec>& entries) {
  std::vector<std::string> args = {ENGINE_PATH, "-type", std::to_string(type),      "-public", "-w",
                                   "0",         "-l",    std::to_string(packetsize)};
  for (size_t i = 0; i < entries.size(); ++i) {
    const EntrySpec& e = entries[i];
    for (const std::string& word :
         {std::string("-t"), std::to_string(e.time), std::string("-n"), std::to_string(e.nodata),
          std::string("-P"), std::to_string(e.conns), std::string("-multi"), std::to_string(i),
          std::string("-s"), std::string("127.0.0.1"), std::string("-p"), std::to_string(e.port)}) {
      args.push_back(word);
    }
  }
  return args;
}

// Download servers cap each connection, so the flow is steady and light on
// a shared machine; uploads pace themselves (2 ms after every 16 kB
// message) against servers that read at once. Either way little data waits
// in socket buffers, so what the engine counted at a moment is what the
// server had counted then.
std::unique_ptr<ReferenceServer> StartServer(int direction, int ports = 1) {
  return std::make_unique<ReferenceServer>(SERVER_PATH, ports, direction == kDownload ? "50M" : "");
}
constexpr int kUploadPacket = 16000;

void ExpectCleanExit(ChildProcess& engine, int limit_s) {
  int status = engine.Wait((limit_s + 10) * 1000);
  ASSERT_NE(status, -1) << "engine hung";
  ASSERT_TRUE(WIFEXITED(status)) << "engine died: " << status << "\n" << engine.errText();
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(engine.errText().find("Sanitizer"), std::string::npos) << engine.errText();
}

// Total bytes of the final record, from the engine's log.
bool FinalBytes(const std::string& log, long long* bytes) {
  std::smatch m;
  std::regex re(R"(TS_Udp_Event_Last_Packet  total-- size:(\d+), times:)");
  if (!std::regex_search(log, m, re)) return false;
  *bytes = std::stoll(m[1]);
  return true;
}

// Progress lines about once a second, then one final line covering
// `time_s`. Returns the lines; the final one is last.
std::vector<ResultLine> CheckLines(ChildProcess& engine, int direction, int time_s) {
  std::vector<ResultLine> lines = varno_testing::ResultLines(engine.lines());
  EXPECT_GE(lines.size(), static_cast<size_t>(time_s));  // time_s - 1 progress lines at least
  if (lines.empty()) return lines;
  const int progress_kind = direction == kDownload ? 1 : 3;
  const int final_kind = direction == kDownload ? 2 : 5;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    EXPECT_EQ(lines[i].kind, progress_kind);
    EXPECT_GE(lines[i].ms, 1000);
    // About a second; a loaded machine delays the timer thread now and then.
    EXPECT_LE(lines[i].ms, 1000 + varno_testing::ScaledMs(500));
    EXPECT_GT(lines[i].speed, 0);
  }
  EXPECT_LE(lines.size(), static_cast<size_t>(time_s) + 1);
  EXPECT_EQ(lines.back().kind, final_kind);
  EXPECT_NEAR(lines.back().ms, time_s * 1000, varno_testing::ScaledMs(500));
  EXPECT_GT(lines.back().average, 0);
  return lines;
}

// The engine's combined bytes against what the servers counted over the
// same span (varno_testing::SpanOf): within 2 % plus what the span's timing in this
// run can move.
void CompareWithServers(ChildProcess& engine, const std::vector<ResultLine>& lines, int direction,
                        const std::vector<std::vector<varno_testing::PortConnection>>& servers) {
  ASSERT_GE(lines.size(), 2u);
  long long bytes = 0;
  ASSERT_TRUE(FinalBytes(engine.errText(), &bytes)) << engine.errText();
  std::vector<const varno_testing::ServerConnection*> connections;
  for (const auto& server : servers) {
    for (const varno_testing::PortConnection& c : server) connections.push_back(&c.connection);
  }
  const varno_testing::EngineSpan span = varno_testing::SpanOf(lines);
  const varno_testing::ServerCount served =
      varno_testing::CountOver(connections, span, direction == kDownload ? 1 : 2);
  EXPECT_NEAR(served.bytes, static_cast<double>(bytes), 0.02 * bytes + served.timingSlack)
      << "engine " << bytes << " servers " << served.bytes << " span uncertainty "
      << span.uncertaintyMs << " ms";
}

// Three servers with 2, 1 and 3 connections; the middle one down when
// asked (its port taken from a listener that is closed again).
void RunThreeServers(int direction, bool middle_down) {
  const int time = 3, nodata = 3;
  std::vector<std::unique_ptr<ReferenceServer>> servers;
  servers.push_back(StartServer(direction));
  int middle_port = 0;
  if (middle_down) {
    varno_testing::LoopbackListener gone;
    middle_port = gone.port();
  } else {
    servers.push_back(StartServer(direction));
    middle_port = servers.back()->port();
  }
  servers.push_back(StartServer(direction));
  for (const auto& s : servers) ASSERT_GT(s->port(), 0);
  const std::vector<int> conns = {2, 1, 3};
  ChildProcess engine(MultiArgs(direction, kUploadPacket,
                                {{servers.front()->port(), conns[0], time, nodata},
                                 {middle_port, conns[1], time, nodata},
                                 {servers.back()->port(), conns[2], time, nodata}}));
  ExpectCleanExit(engine, time + nodata);
  std::vector<std::vector<varno_testing::PortConnection>> summaries;
  summaries.reserve(servers.size());
  for (auto& s : servers) summaries.push_back(s->Finish());

  std::vector<ResultLine> lines = CheckLines(engine, direction, time);
  // Every live server served its own connections, each of them measured.
  std::vector<int> live_conns = {conns[0], conns[1], conns[2]};
  if (middle_down) live_conns.erase(live_conns.begin() + 1);
  ASSERT_EQ(summaries.size(), live_conns.size());
  for (size_t i = 0; i < summaries.size(); ++i) {
    ASSERT_EQ(summaries[i].size(), static_cast<size_t>(live_conns[i])) << "server " << i;
    for (const varno_testing::PortConnection& c : summaries[i]) {
      EXPECT_EQ(c.connection.mode, direction == kDownload ? "tcp-download" : "tcp-upload");
      EXPECT_GT(direction == kDownload ? c.connection.bytesSent : c.connection.bytesReceived,
                1000000);
    }
  }
  CompareWithServers(engine, lines, direction, summaries);
}

TEST(MultiTcpEndToEnd, DownloadThreeServers) { RunThreeServers(kDownload, false); }
TEST(MultiTcpEndToEnd, UploadThreeServers) { RunThreeServers(kUpload, false); }
TEST(MultiTcpEndToEnd, DownloadWithOneServerDown) { RunThreeServers(kDownload, true); }
TEST(MultiTcpEndToEnd, UploadWithOneServerDown) { RunThreeServers(kUpload, true); }

// The test runs as long as its longest entry, and the engine waits for it
// although the first entry's time + no-data timeout (4 s) is shorter than
// that (1 s warm-up + 4 s).
void RunTwoLengths(int direction) {
  auto server = StartServer(direction, 2);
  ASSERT_EQ(server->ports().size(), 2u);
  ChildProcess engine(MultiArgs(direction, kUploadPacket,
                                {{server->ports()[0], 1, 2, 2}, {server->ports()[1], 1, 4, 2}}));
  ExpectCleanExit(engine, 4 + 2);
  server->Finish();
  CheckLines(engine, direction, 4);
}

TEST(MultiTcpEndToEnd, DownloadRunsTheLongestEntry) { RunTwoLengths(kDownload); }
TEST(MultiTcpEndToEnd, UploadRunsTheLongestEntry) { RunTwoLengths(kUpload); }

TEST(MultiTcpEndToEnd, TenServersOnOneHost) {
  // One varno-server listening on ten ports plays ten servers.
  auto server = StartServer(kDownload, 10);
  ASSERT_EQ(server->ports().size(), 10u);
  std::vector<EntrySpec> entries;
  for (int port : server->ports()) entries.push_back({port, 1, 2, 3});
  ChildProcess engine(MultiArgs(kDownload, 0, entries));
  ExpectCleanExit(engine, 2 + 3);
  std::vector<varno_testing::PortConnection> connections = server->Finish();
  CheckLines(engine, kDownload, 2);
  std::vector<int> served;
  for (const varno_testing::PortConnection& c : connections) {
    served.push_back(c.port);
    EXPECT_GT(c.connection.bytesSent, 1000000) << c.port;
  }
  std::vector<int> expected = server->ports();
  std::sort(served.begin(), served.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(served, expected);
}

}  // namespace
