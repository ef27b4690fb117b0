// The TCP test kinds in process: configuration checks and the download's
// stop slot, against a scripted peer and against varno-server.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

#include "engine/kinds/tcp_download.h"
#include "engine/kinds/tcp_upload.h"
#include "engine/records/params.h"
#include "engine/records/wire.h"
#include "engine/testing/e2e_support.h"
#include "engine/testing/loopback_peer.h"

namespace {

// Atomics, because event 104 can come from the meter's clock thread as well as from the caller of
// Stop. The tests share them, so a test that checks the count clears it first.
std::atomic<int> g_stopped{0};
std::atomic<int> g_reason{0};

// The payload is read only for code 104, where it points to the int32_t reason; DoTest raises its
// start event with a null pointer.
void OnEvent(int user, int code, void* data) {
  if (code == 104) {
    g_stopped.fetch_add(1);
    g_reason.store(*static_cast<int32_t*>(data));
  }
}
void OnProgress(int user, wire::QosRecord record) {}

// Both time limits are 30 s, so neither the duration nor the no-flow end is due before the tests
// call Stop.
engine::TestParams Params(int port, int type, int conns) {
  engine::TestParams p;
  strcpy(p.server, "127.0.0.1");
  p.port = port;
  p.time = p.time2 = 30;
  p.nodataflowtimeout = 30;
  p.type = type;
  p.protocal = 1;
  p.packetsize = 128000;
  p.threadcount = conns;
  return p;
}

TEST(TcpKindsTest, WrongKindIsRefused) {
  struct Case {
    int protocal, type;
  } cases[] = {{0, 0}, {0, 1}, {1, 1}, {2, 0}};
  for (const Case& c : cases) {
    engine::TestParams p = Params(5000, c.type, 1);
    p.protocal = c.protocal;
    kinds::TcpDownloadTest download;
    EXPECT_EQ(download.InitConfig(p), -1);
    EXPECT_EQ(download.DoTest(), -1);  // "no init"
  }
  engine::TestParams p = Params(5000, 0, 1);
  kinds::TcpUploadTest upload;
  EXPECT_EQ(upload.InitConfig(p), -1);
  EXPECT_EQ(upload.DoTest(), -1);
}

TEST(TcpKindsTest, DownloadStopSendsOneStopMessagePerConnection) {
  varno_testing::LoopbackListener peer;
  g_stopped = 0;
  auto test = std::make_unique<kinds::TcpDownloadTest>();
  test->SetCallbacks(0, OnEvent, OnProgress, nullptr);
  ASSERT_EQ(test->InitConfig(Params(peer.port(), 0, 2)), 1);
  ASSERT_EQ(test->DoTest(), 1);
  std::vector<int> fds;
  uint32_t client_id = 0;
  for (int i = 0; i < 2; ++i) {
    int fd = peer.Accept(10000);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    std::vector<uint8_t> hello;
    ASSERT_TRUE(varno_testing::ReadFrame(fd, &hello, 5000));
    ASSERT_EQ(hello.size(), wire::kHelloSize);
    wire::ClientPacketHeader h;
    ASSERT_TRUE(wire::DecodeClientHeader(hello.data(), hello.size(), &h));
    client_id = h.clientId;
  }
  EXPECT_EQ(test->Stop(7), 1);
  EXPECT_EQ(test->Stop(8), 1);
  EXPECT_EQ(g_stopped.load(), 1);
  EXPECT_EQ(g_reason.load(), 7);
  auto start = std::chrono::steady_clock::now();
  test.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  // Each connection carried exactly one stop message, then ended.
  for (int fd : fds) {
    int stops = 0;
    std::vector<uint8_t> body;
    while (varno_testing::ReadFrame(fd, &body, 5000)) {
      wire::ClientPacketHeader h;
      ASSERT_TRUE(wire::DecodeClientHeader(body.data(), body.size(), &h));
      EXPECT_EQ(body.size(), 32u);
      EXPECT_EQ(h.type, wire::EPacket_ClientStop);
      EXPECT_EQ(h.clientId, client_id);
      ++stops;
    }
    EXPECT_EQ(stops, 1);
    close(fd);
  }
}

TEST(TcpKindsTest, ServerEndsADownloadOnTheStopMessage) {
  varno_testing::TempDir dir;
  std::string summary = dir.path() + "/summary.json";
  varno_testing::ChildProcess server({SERVER_PATH, "-a", "127.0.0.1", "-p", "0", "--rate-cap",
                                      "50M", "--summary", summary, "--exit-after", "60"});
  varno_testing::Line l =
      server.WaitForLine([](const std::string& t) { return t.rfind("listening ", 0) == 0; }, 10000);
  ASSERT_FALSE(l.text.empty());
  int port = atoi(l.text.c_str() + l.text.rfind(':') + 1);
  auto test = std::make_unique<kinds::TcpDownloadTest>();
  test->SetCallbacks(0, OnEvent, OnProgress, nullptr);
  ASSERT_EQ(test->InitConfig(Params(port, 0, 3)), 1);
  ASSERT_EQ(test->DoTest(), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  test->Stop(2);
  // The server ends each connection on the stop message, before the
  // engine closes them.
  for (int i = 0; i < 100 && varno_testing::ReadSummary(summary).size() < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  test.reset();
  server.Signal(SIGTERM);
  server.Wait(10000);
  auto connections = varno_testing::ReadSummary(summary);
  ASSERT_EQ(connections.size(), 3u);
  for (const auto& c : connections) {
    EXPECT_EQ(c.mode, "tcp-download");
    EXPECT_GT(c.bytesSent, 0);
    EXPECT_NE(c.samples.size(), 0u);
  }
  std::string text;
  {
    std::ifstream in(summary);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  size_t count = 0;
  for (size_t at = 0; (at = text.find("\"end\":\"client-stop\"", at)) != std::string::npos; ++at)
    ++count;
  EXPECT_EQ(count, 3u) << text;
}

}  // namespace
