// The engine executable's UDP tests against varno-server on loopback: the
// figures, the datagram numbering, loss, a stream that stops, a server that
// never confirms the start, and a server that gets garbage meanwhile.
//
// The engine's data socket binds the server's port number on every address,
// so the server listens on 127.0.0.2 (its UDP socket with SO_REUSEADDR) and
// its datagrams to the engine go to 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "engine/base/coding.h"
#include "engine/testing/e2e_support.h"
#include "engine/testing/loopback_peer.h"

namespace {

using varno_testing::ChildProcess;
using varno_testing::ResultLine;

constexpr const char* kServerAddress = "127.0.0.2";
constexpr int kDownload = 0;
constexpr int kUpload = 1;

struct Server : varno_testing::ServerProcess {
  explicit Server(const std::vector<std::string>& extra = {})
      : ServerProcess(SERVER_PATH, kServerAddress, extra) {}
};

std::vector<std::string> EngineArgs(int port, int direction, int time, int nodata, int packetsize,
                                    long long bandwidth) {
  return varno_testing::UdpEngineArgs(ENGINE_PATH, kServerAddress, port, direction, time, nodata,
                                      packetsize, bandwidth);
}

// Runs one engine test against the server at `port` to its clean end.
std::unique_ptr<ChildProcess> RunEngine(int port, int direction, int time, int nodata,
                                        int packetsize, long long bandwidth) {
  auto engine = std::make_unique<ChildProcess>(
      EngineArgs(port, direction, time, nodata, packetsize, bandwidth));
  varno_testing::ExpectCleanEnd(*engine, time, nodata);
  return engine;
}

// The numbers after "key=" in the server's log lines that contain `tag`.
std::vector<long long> Values(const std::string& log, const std::string& tag,
                              const std::string& key) {
  std::vector<long long> out;
  std::istringstream in(log);
  std::string line;
  std::regex re("\\b" + key + "=(\\d+)");
  while (std::getline(in, line)) {
    if (line.find(tag) == std::string::npos) continue;
    std::smatch m;
    if (std::regex_search(line, m, re)) out.push_back(std::stoll(m[1]));
  }
  return out;
}
long long Value(const std::string& log, const std::string& tag, const std::string& key) {
  std::vector<long long> v = Values(log, tag, key);
  EXPECT_EQ(v.size(), 1u) << tag << " " << key << "\n" << log;
  return v.empty() ? -1 : v[0];
}

// The progress lines of `kind`, then exactly one final line of `final_kind`.
std::vector<ResultLine> ExpectLines(ChildProcess& engine, int kind, int final_kind) {
  std::vector<ResultLine> lines = varno_testing::ResultLines(engine.lines());
  EXPECT_GE(lines.size(), 2u);
  if (lines.empty()) return lines;
  EXPECT_EQ(lines.back().kind, final_kind);
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    EXPECT_EQ(lines[i].kind, kind);
    EXPECT_NEAR(lines[i].ms, 1000, varno_testing::ScaledMs(200));
  }
  return lines;
}

TEST(UdpEndToEnd, Upload8MbitOf1000ByteDatagrams) {
  const int time = 3, nodata = 3;
  Server server;
  ASSERT_GT(server.port, 0);
  auto engine = RunEngine(server.port, kUpload, time, nodata, 1000, 8000000);
  std::vector<ResultLine> lines = ExpectLines(*engine, 3, 5);
  ASSERT_FALSE(lines.empty());
  EXPECT_NEAR(lines.back().average, 8e6, 8e6 * 0.02);
  EXPECT_NEAR(lines.back().ms, time * 1000, varno_testing::ScaledMs(100));
  auto connections = server.Finish();
  const std::string log = server.process->errText();
  // About 1000 datagrams a second (a sender starved near its end sends a
  // few less: 1 % of them on an idle machine, scaled), numbered from 1, and
  // one upload end carrying the last number.
  EXPECT_EQ(Value(log, "udp-upload", "first_index"), 1);
  long long highest = Value(log, "udp-upload", "highest_index");
  EXPECT_NEAR(highest, 1000.0 * time, 1000.0 * time * 0.01 * varno_testing::TimeScale());
  EXPECT_EQ(Value(log, "udp-upload", "end_index"), highest);
  EXPECT_EQ(Value(log, "udp-upload", "ends"), 1);
  EXPECT_EQ(Value(log, "udp-upload", "datagrams"), highest);  // nothing lost on loopback
  // One kind 3 line per server record.
  EXPECT_EQ(Values(log, " qos ", "bytes").size(), lines.size() - 1);
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_EQ(connections[0].mode, "udp-upload");
}

TEST(UdpEndToEnd, Download20Mbit) {
  const int time = 3, nodata = 3;
  Server server;
  ASSERT_GT(server.port, 0);
  auto engine = RunEngine(server.port, kDownload, time, nodata, 1400, 20000000);
  std::vector<ResultLine> lines = ExpectLines(*engine, 1, 2);
  ASSERT_FALSE(lines.empty());
  EXPECT_NEAR(lines.back().average, 20e6, 20e6 * 0.03);
  auto connections = server.Finish();
  const std::string log = server.process->errText();
  EXPECT_EQ(Value(log, "udp-download", "rate"), 2500000);
  // The start command ended the responses at once.
  EXPECT_LE(Value(log, "udp-download", "responses"), 20);
  EXPECT_NE(engine->errText().find("EPacket_ServerStart"), std::string::npos);
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_EQ(connections[0].mode, "udp-download");
  // The server streams until the client's own end (its warm-up and `time`),
  // which closes the control connection, or for at most 2 s past `time`.
  EXPECT_NE(engine->errText().find("test finish"), std::string::npos);
  EXPECT_NEAR(lines.back().ms, time * 1000, varno_testing::ScaledMs(100));
  EXPECT_GE(connections[0].bytesSent, 2500000.0 * (time + 0.5));
  EXPECT_LE(connections[0].bytesSent, 2500000.0 * (time + 2) * 1.02);
}

TEST(UdpEndToEnd, DownloadEndedEarlyByTheServersFinish) {
  const int time = 3, nodata = 3;
  Server server({"--end-early"});
  ASSERT_GT(server.port, 0);
  auto engine = RunEngine(server.port, kDownload, time, nodata, 1400, 20000000);
  std::vector<ResultLine> lines = ExpectLines(*engine, 1, 2);
  ASSERT_FALSE(lines.empty());
  EXPECT_NEAR(lines.back().average, 20e6, 20e6 * 0.03);
  // The finish command ended the client's test before its own time did.
  EXPECT_LT(lines.back().ms, time * 1000 - 500);
  EXPECT_EQ(engine->errText().find("test finish"), std::string::npos);
  auto connections = server.Finish();
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_NEAR(connections[0].bytesSent, 2500000.0 * time, 2500000.0 * time * 0.02);
}

TEST(UdpEndToEnd, DroppedDatagramsShowAsLoss) {
  const int time = 3, nodata = 3;
  Server server({"--drop-every", "10"});
  ASSERT_GT(server.port, 0);
  auto engine = RunEngine(server.port, kUpload, time, nodata, 1000, 8000000);
  std::vector<ResultLine> lines = ExpectLines(*engine, 3, 5);
  ASSERT_FALSE(lines.empty());
  EXPECT_NEAR(lines.back().average, 7.2e6, 7.2e6 * 0.03);
  server.Finish();
  const std::string log = server.process->errText();
  std::vector<long long> lost = Values(log, " qos ", "lost");
  std::vector<long long> packets = Values(log, " qos ", "packets");
  ASSERT_EQ(lost.size(), packets.size());
  ASSERT_FALSE(lost.empty());
  for (size_t i = 0; i < lost.size(); ++i) {
    ASSERT_GT(packets[i], 0);
    EXPECT_NEAR(static_cast<double>(lost[i]) / packets[i], 0.10, 0.01) << log;
  }
  // The summary's total block (the second match on its line).
  std::regex total(R"(summary .* total bytes=\d+ ms=\d+ packets=(\d+) lost=(\d+))");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, total)) << log;
  EXPECT_NEAR(std::stod(m[2]) / std::stod(m[1]), 0.10, 0.005);
}

TEST(UdpEndToEnd, DataStoppingMidTestEndsWithNoFlow) {
  const int time = 4, nodata = 1;
  Server server({"--stop-after", "2"});
  ASSERT_GT(server.port, 0);
  auto engine = RunEngine(server.port, kDownload, time, nodata, 1400, 8000000);
  for (const ResultLine& r : varno_testing::ResultLines(engine->lines())) EXPECT_EQ(r.kind, 1);
  const std::string log = engine->errText();
  EXPECT_NE(log.find("EUdpStopType_NoFlow"), std::string::npos) << log;
  EXPECT_NE(log.find("TS_Udp_Event_Disconnect"), std::string::npos);
  EXPECT_EQ(log.find("TS_Udp_Event_Last_Packet"), std::string::npos);
  server.Finish();
}

TEST(UdpEndToEnd, WithoutStartTheClientKeepsResponding) {
  const int time = 3, nodata = 3;
  Server server({"--no-start"});
  ASSERT_GT(server.port, 0);
  auto engine = RunEngine(server.port, kDownload, time, nodata, 1400, 8000000);
  server.Finish();
  const std::string log = server.process->errText();
  // Every 10 ms (plus the time a send takes) for `time` seconds.
  long long responses = Value(log, "udp-download", "responses");
  EXPECT_GE(responses, time * 100 * 0.7);
  EXPECT_LE(responses, time * 100 + 1);
  EXPECT_NEAR(Value(log, "udp-download", "response_span_ms"), time * 1000, 150);
  EXPECT_EQ(engine->errText().find("EPacket_ServerStart"), std::string::npos);
}

// Garbage for the server: datagrams of every length up to a header and a
// few beyond, for unknown clients and for the client of a running test;
// frames that are too short, too long, or follow a hello.
void SprayDatagrams(int port, uint32_t client_id, std::mt19937* rng) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to;
  memset(&to, 0, sizeof(to));
  to.sin_family = AF_INET;
  inet_pton(AF_INET, kServerAddress, &to.sin_addr);
  to.sin_port = htons(static_cast<uint16_t>(port));
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 80; ++n) lengths.push_back(n);
  for (size_t n : {1000, 1400, 65507}) lengths.push_back(n);
  for (size_t n : lengths) {
    std::vector<uint8_t> data(n);
    for (auto& b : data) b = static_cast<uint8_t>((*rng)());
    for (uint32_t type : {0u, 2u, 15u}) {
      if (n >= 28) {
        coding::PutU32(data.data(), client_id);
        coding::PutU32(data.data() + 24, type);
      }
      sendto(fd, data.data(), n, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    }
  }
  close(fd);
}

void SprayFrames(int port, std::mt19937* rng) {
  auto send_frames = [&](const std::vector<std::vector<uint8_t>>& frames) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to;
    memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    inet_pton(AF_INET, kServerAddress, &to.sin_addr);
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0) {
      for (const auto& f : frames) varno_testing::WriteAll(fd, f.data(), f.size());
    }
    close(fd);
  };
  std::string junk(300, 'x');
  for (auto& c : junk) c = static_cast<char>((*rng)());
  // No hello: short, empty, oversized, garbage of hello size.
  send_frames({varno_testing::Frame(junk.substr(0, 10))});
  send_frames({varno_testing::Frame("", 0)});
  send_frames({varno_testing::Frame("", 0xffffffffu)});
  send_frames({varno_testing::Frame(junk.substr(0, 189))});
  // A UDP hello (protocal 0 at offset 32 + 133), then frames of all sizes.
  for (int type : {0, 1}) {
    std::vector<uint8_t> h(189, 0);
    coding::PutU32(h.data() + 12, 189);
    coding::PutU32(h.data() + 24, 1);
    coding::PutU32(h.data() + 32 + 85, static_cast<uint32_t>(type));
    coding::PutU32(h.data() + 32 + 81, 1);  // time 1 s
    std::vector<std::vector<uint8_t>> frames = {
        varno_testing::Frame(std::string(h.begin(), h.end()))};
    for (size_t n = 0; n < 40; ++n) frames.push_back(varno_testing::Frame(junk.substr(0, n)));
    frames.push_back(varno_testing::Frame("", 3000000));
    send_frames(frames);
  }
}

TEST(UdpEndToEnd, ServerSurvivesGarbage) {
  const int time = 3, nodata = 3;
  Server server;
  ASSERT_GT(server.port, 0);
  std::mt19937 rng(4);
  SprayDatagrams(server.port, 12345, &rng);
  SprayFrames(server.port, &rng);
  ChildProcess engine(EngineArgs(server.port, kUpload, time, nodata, 1000, 8000000));
  // Garbage under the running test's own client id while it sends.
  std::smatch m;
  std::regex session(R"(udp-upload, client (\d+))");
  std::string log;
  for (int i = 0; i < 500 && !std::regex_search(log, m, session); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    log = server.process->errText();
  }
  ASSERT_TRUE(std::regex_search(log, m, session)) << log;
  SprayDatagrams(server.port, static_cast<uint32_t>(std::stoul(m[1])), &rng);
  varno_testing::ExpectCleanEnd(engine, time, nodata);
  // The test still ends with its summary.
  std::vector<ResultLine> lines = varno_testing::ResultLines(engine.lines());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().kind, 5);
  // And the server still serves.
  auto next = RunEngine(server.port, kDownload, time, nodata, 1400, 8000000);
  lines = varno_testing::ResultLines(next->lines());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().kind, 2);
  server.Finish();
  // The garbage reached the server and was turned away.
  log = server.process->errText();
  auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("ended: bad-hello"), 4u) << log;
  EXPECT_EQ(count("ended: bad-frame"), 2u) << log;
}

}  // namespace
