// The engine executable against varno-server (or a scripted peer) on
// loopback: TCP download and upload figures, and how the engine ends when
// the server misbehaves.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cmath>
#include <regex>
#include <string>
#include <vector>

#include "engine/testing/e2e_support.h"
#include "engine/testing/loopback_peer.h"

namespace {

using varno_testing::ChildProcess;
using varno_testing::ExpectCleanEnd;
using varno_testing::ResultLine;

constexpr int kDownload = 0;
constexpr int kUpload = 1;
// Per-connection server cap in the comparisons: steady, and light on a
// machine that runs many tests at once.
constexpr long long kCapBps = 200000000;

struct Server : varno_testing::ServerProcess {
  explicit Server(long long cap_bps = 0)
      : ServerProcess(SERVER_PATH, "127.0.0.1",
                      cap_bps > 0 ? std::vector<std::string>{"--rate-cap", std::to_string(cap_bps)}
                                  : std::vector<std::string>{}) {}
};

std::vector<std::string> EngineArgs(int port, int direction, int time, int nodata, int conns) {
  return varno_testing::TcpEngineArgs(ENGINE_PATH, "127.0.0.1", port, direction, time, nodata,
                                      conns);
}

// A test that ends without data reports progress (of 0 bytes) but no final
// line.
void ExpectNoFinalLine(ChildProcess& engine) {
  for (const ResultLine& r : varno_testing::ResultLines(engine.lines())) {
    EXPECT_TRUE(r.kind == 1 || r.kind == 3) << r.kind;
    EXPECT_EQ(r.speed, 0);
  }
}

// Total bytes and duration of the final record, from the engine's log.
bool FinalFromLog(const std::string& log, long long* bytes, double* ms) {
  std::smatch m;
  std::regex re(R"(TS_Udp_Event_Last_Packet  total-- size:(\d+), times:([\d.]+))");
  if (!std::regex_search(log, m, re)) return false;
  *bytes = std::stoll(m[1]);
  *ms = std::stod(m[2]);
  return true;
}

void RunAndCompare(int direction, int conns) {
  const int time = 3, nodata = 3;
  Server server(kCapBps);
  ASSERT_GT(server.port, 0);
  ChildProcess engine(EngineArgs(server.port, direction, time, nodata, conns));
  ExpectCleanEnd(engine, time, nodata);
  auto connections = server.Finish();

  const int progress_kind = direction == kDownload ? 1 : 3;
  const int final_kind = direction == kDownload ? 2 : 5;
  std::vector<ResultLine> lines = varno_testing::ResultLines(engine.lines());
  ASSERT_GE(lines.size(), 3u);
  const ResultLine& final_line = lines.back();
  ASSERT_EQ(final_line.kind, final_kind);
  std::vector<ResultLine> progress(lines.begin(), lines.end() - 1);
  double interval_bytes = 0;  // what the progress lines reported
  for (const ResultLine& p : progress) {
    EXPECT_EQ(p.kind, progress_kind);
    EXPECT_GE(p.ms, 1000);
    // About a second; a loaded machine delays the timer thread now and then.
    EXPECT_LE(p.ms, 1000 + varno_testing::ScaledMs(500));
    interval_bytes += static_cast<double>(p.speed) * p.ms / 8000.0;
  }
  EXPECT_NEAR(final_line.ms, time * 1000, varno_testing::ScaledMs(150));
  EXPECT_EQ(final_line.speed, final_line.average);

  long long bytes = 0;
  double ms = 0;
  ASSERT_TRUE(FinalFromLog(engine.errText(), &bytes, &ms)) << engine.errText();
  EXPECT_EQ(ms, final_line.ms);
  // The final average is bytes * 8 / duration.
  EXPECT_EQ(final_line.average, static_cast<long long>(bytes / (ms / 1000.0) * 8.0));
  // Every byte is reported once: the progress intervals add up to the
  // running total of the last progress line, and the final record adds the
  // span after it (the end comes just before the tick that would have
  // reported it) at about the same rate.
  const ResultLine& last = progress.back();
  double reported = static_cast<double>(last.average) * last.totalMs / 8000.0;
  EXPECT_NEAR(interval_bytes, reported, 0.01 * reported);
  double tail_expected = static_cast<double>(final_line.average) * (ms - last.totalMs) / 8000.0;
  EXPECT_NEAR(static_cast<double>(bytes) - reported, tail_expected, 0.5 * tail_expected + 2e6);
  // Capped by the server: never above conns * cap (the upload may fall
  // short on a busy machine: it pauses 2 ms after every message).
  EXPECT_LE(static_cast<double>(final_line.average), 1.1 * conns * kCapBps);
  EXPECT_GE(static_cast<double>(final_line.average), 0.3 * conns * kCapBps);

  // The server's own counts over the same span (varno_testing::SpanOf). Bytes in
  // flight in socket buffers and the span's timing make up the difference.
  ASSERT_EQ(connections.size(), static_cast<size_t>(conns));
  std::vector<const varno_testing::ServerConnection*> counted;
  for (const auto& c : connections) {
    EXPECT_EQ(c.mode, direction == kDownload ? "tcp-download" : "tcp-upload");
    counted.push_back(&c);
  }
  const varno_testing::EngineSpan span = varno_testing::SpanOf(lines);
  const varno_testing::ServerCount served =
      varno_testing::CountOver(counted, span, direction == kDownload ? 1 : 2);
  EXPECT_NEAR(served.bytes, static_cast<double>(bytes), 0.08 * bytes + served.timingSlack)
      << "engine " << bytes << " server " << served.bytes << " span uncertainty "
      << span.uncertaintyMs << " ms";
}

TEST(TcpEndToEnd, DownloadOneConnection) { RunAndCompare(kDownload, 1); }
TEST(TcpEndToEnd, DownloadFourConnections) { RunAndCompare(kDownload, 4); }
TEST(TcpEndToEnd, UploadOneConnection) { RunAndCompare(kUpload, 1); }
TEST(TcpEndToEnd, UploadFourConnections) { RunAndCompare(kUpload, 4); }

TEST(TcpEndToEnd, ConnectionRefusedEndsWithNoFlow) {
  int port;
  {
    varno_testing::LoopbackListener gone;
    port = gone.port();
  }
  const int time = 3, nodata = 3;
  ChildProcess download(EngineArgs(port, kDownload, time, nodata, 2));
  ChildProcess upload(EngineArgs(port, kUpload, time, nodata, 2));
  for (ChildProcess* engine : {&download, &upload}) {
    ExpectCleanEnd(*engine, time, nodata);
    ExpectNoFinalLine(*engine);
    EXPECT_NE(engine->errText().find("EUdpStopType_NoFlow"), std::string::npos);
  }
}

TEST(TcpEndToEnd, UploadToAPeerThatNeverReads) {
  // The peer takes the connection and never reads, then stops listening:
  // the sends stall once the buffers are full, and reconnecting fails.
  varno_testing::LoopbackListener peer;
  const int time = 12, nodata = 8;
  ChildProcess engine(EngineArgs(peer.port(), kUpload, time, nodata, 1));
  int held = peer.Accept(10000);
  ASSERT_GE(held, 0);
  peer.Close();
  ExpectCleanEnd(engine, time, nodata);
  close(held);
  ExpectNoFinalLine(engine);
  std::string log = engine.errText();
  EXPECT_NE(log.find("EUdpStopType_NoFlow"), std::string::npos);
  // Reconnect rounds after 2, 4 and 6 s without a successful send.
  std::regex re(R"(cost: (\d+)!)");
  std::vector<long long> costs;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator();
       ++it) {
    costs.push_back(std::stoll((*it)[1]));
  }
  ASSERT_GE(costs.size(), 3u) << log;
  // Each round starts once the silence reaches its step, at the timer's
  // next tick: never before it, and late only by that tick and the wait for
  // a core.
  for (size_t i = 0; i < 3; ++i) {
    const long long step = 2000LL * static_cast<long long>(i + 1);
    EXPECT_GE(costs[i], step);
    EXPECT_LE(costs[i], step + varno_testing::ScaledMs(300));
  }
}

TEST(TcpEndToEnd, DownloadFromAPeerThatNeverSends) {
  // Accepts every connection, reads its hello, sends nothing.
  varno_testing::LoopbackListener peer;
  const int time = 30, nodata = 25;
  ChildProcess engine(EngineArgs(peer.port(), kDownload, time, nodata, 1));
  std::vector<int> fds;
  std::vector<int64_t> hello_at;
  // The engine gives up at about 25 s of silence; listen a little longer.
  while (varno_testing::WallMs() - engine.startMs() < (nodata + 4) * 1000) {
    int fd = peer.Accept(500);
    if (fd < 0) continue;
    fds.push_back(fd);
    std::vector<uint8_t> body;
    if (varno_testing::ReadFrame(fd, &body, 5000) && body.size() == 189) {
      hello_at.push_back(varno_testing::WallMs() - engine.startMs());
    }
  }
  ExpectCleanEnd(engine, time, nodata);
  for (int fd : fds) close(fd);
  ExpectNoFinalLine(engine);
  EXPECT_NE(engine.errText().find("EUdpStopType_NoFlow"), std::string::npos);
  // Every (re)connection sent the hello; silence brought reconnects at
  // about 10 s and 20 s (the connection's own 5 s watchdog adds others).
  auto near = [&](int64_t ms) {
    for (int64_t t : hello_at)
      if (std::abs(t - ms) <= 1500) return true;
    return false;
  };
  EXPECT_EQ(hello_at.size(), fds.size());
  EXPECT_TRUE(near(10000)) << ::testing::PrintToString(hello_at);
  EXPECT_TRUE(near(20000)) << ::testing::PrintToString(hello_at);
  // Ended at 25 s of silence (plus the driver's polling and grace).
  EXPECT_GE(engine.elapsedMs(), 25000);
}

TEST(TcpEndToEnd, ServerKilledMidTest) {
  const int time = 4, nodata = 3;
  Server download_server(kCapBps), upload_server(kCapBps);
  ASSERT_GT(download_server.port, 0);
  ASSERT_GT(upload_server.port, 0);
  ChildProcess download(EngineArgs(download_server.port, kDownload, time, nodata, 4));
  ChildProcess upload(EngineArgs(upload_server.port, kUpload, time, nodata, 4));
  auto first_report = [](const std::string& t) { return t.rfind("tstp::", 0) == 0; };
  EXPECT_FALSE(download.WaitForLine(first_report, 5000).text.empty());
  EXPECT_FALSE(upload.WaitForLine(first_report, 5000).text.empty());
  download_server.process->Signal(SIGKILL);
  upload_server.process->Signal(SIGKILL);
  ExpectCleanEnd(download, time, nodata);
  ExpectCleanEnd(upload, time, nodata);
}

TEST(TcpEndToEnd, ServerHelpAndBadOptions) {
  ChildProcess help({SERVER_PATH, "--help"});
  int status = help.Wait(10000);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_FALSE(help.lines().empty());
  EXPECT_EQ(help.lines()[0].text.rfind("Usage: varno-server", 0), 0u);
  for (const std::vector<std::string>& args : {std::vector<std::string>{SERVER_PATH},
                                               {SERVER_PATH, "-p", "70000"},
                                               {SERVER_PATH, "-p", "0", "--rate-cap", "fast"},
                                               {SERVER_PATH, "--bogus", "1"},
                                               {SERVER_PATH, "-a", "not-an-address", "-p", "0"}}) {
    ChildProcess bad(args);
    status = bad.Wait(10000);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 0) << args.back();
  }
}

}  // namespace
