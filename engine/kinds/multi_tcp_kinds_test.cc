// The multi-server TCP tests in process: which entries they take, what each
// connection says to its own server, and how they end (DoStop, destruction
// with senders blocked in a send).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/multi_engine_context.h"
#include "engine/kinds/multi_entries.h"
#include "engine/kinds/multi_tcp_download.h"
#include "engine/kinds/multi_tcp_upload.h"
#include "engine/records/params.h"
#include "engine/records/wire.h"
#include "engine/testing/loopback_peer.h"
#include "testing/time_scale.h"

namespace {

using engine::TestParams;

std::atomic<int> g_started{0};
std::atomic<int> g_stopped{0};
std::atomic<int> g_finals{0};
std::atomic<int> g_reason{0};
std::atomic<int> g_progress{0};

void OnEvent(int user, int code, void* data) {
  if (code == 100) g_started.fetch_add(1);
  if (code == 103) g_finals.fetch_add(1);
  if (code == 104) {
    g_stopped.fetch_add(1);
    g_reason.store(*static_cast<int32_t*>(data));
  }
}
void OnProgress(int user, wire::QosRecord record) { g_progress.fetch_add(1); }

void ResetEvents() {
  g_started = 0;
  g_stopped = 0;
  g_finals = 0;
  g_reason = 0;
  g_progress = 0;
}

TestParams Entry(int type, int conns, int port = 5000, int time = 30) {
  TestParams p;
  snprintf(p.server, sizeof(p.server), "127.0.0.1");
  p.port = port;
  p.time = p.time2 = time;
  p.nodataflowtimeout = 30;
  p.type = type;
  p.protocal = 1;
  p.packetsize = 128000;
  p.threadcount = conns;
  return p;
}

TEST(MultiEntriesTest, Table) {
  struct Case {
    const char* name;
    int type;  // of the test
    std::vector<TestParams> records;
    std::vector<int> threadcounts;  // of the accepted entries, in order
    std::vector<int> ports;         // of the accepted entries, in order
    std::vector<std::string> logs;  // lines that must appear
  };
  TestParams udp = Entry(0, 1, 6001);
  udp.protocal = 0;
  std::vector<TestParams> twelve;
  twelve.reserve(12);
  for (int i = 0; i < 12; ++i) twelve.push_back(Entry(0, 1, 7000 + i));
  std::vector<Case> cases = {
      {"non-tcp entry skipped",
       0,
       {Entry(0, 2, 6000), udp, Entry(0, 3, 6002)},
       {2, 3},
       {6000, 6002},
       {"config not tcp down, protocal[0], type[0]\n"}},
      {"download entry among uploads skipped",
       1,
       {Entry(1, 1, 6000), Entry(0, 1, 6001), Entry(1, 1, 6002)},
       {1, 1},
       {6000, 6002},
       {"config not tcp up, protocal[1], type[0]\n"}},
      {"twelve entries, ten taken",
       0,
       twelve,
       std::vector<int>(10, 1),
       {7000, 7001, 7002, 7003, 7004, 7005, 7006, 7007, 7008, 7009},
       {"Multi Tcp Down support max Count[10], real count[12]\n"}},
      {"thread counts 2, 0, 300",
       1,
       {Entry(1, 2, 6000), Entry(1, 0, 6001), Entry(1, 300, 6002)},
       {2, 1, 255},
       {6000, 6001, 6002},
       {"only support [255] thread\n"}},
      {"negative thread count", 0, {Entry(0, -4, 6000)}, {1}, {6000}, {}},
      {"only uploads for a download", 0, {Entry(1, 1), Entry(1, 2)}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    kinds::MultiEntries got = kinds::AcceptMultiEntries(c.records, c.type);
    std::string log = testing::internal::GetCapturedStderr();
    std::vector<int> threadcounts, ports;
    for (const TestParams& e : got.accepted) {
      threadcounts.push_back(e.threadcount);
      ports.push_back(e.port);
      // The TCP defaults.
      EXPECT_EQ(e.tcpwinsize, 2097152) << c.name;
      EXPECT_EQ(e.buffersize, 1048576) << c.name;
      EXPECT_EQ(e.buffersize2, 1048576) << c.name;
    }
    EXPECT_EQ(threadcounts, c.threadcounts) << c.name;
    EXPECT_EQ(ports, c.ports) << c.name;
    int sum = 0;
    for (int n : c.threadcounts) sum += n;
    EXPECT_EQ(got.connectionCount, sum) << c.name;
    for (const std::string& line : c.logs) EXPECT_NE(log.find(line), std::string::npos) << c.name;
  }
}

TEST(MultiEntriesTest, LongestTimeAndNoFlowOfTheAcceptedOnly) {
  TestParams a = Entry(1, 1, 6000, 10), b = Entry(1, 1, 6001, 30), other = Entry(0, 1, 6002, 99);
  a.nodataflowtimeout = 7;
  b.nodataflowtimeout = 5;
  other.nodataflowtimeout = 50;
  kinds::MultiEntries got = kinds::AcceptMultiEntries({a, other, b}, 1);
  EXPECT_EQ(got.longestTime, 30);
  EXPECT_EQ(got.longestNoFlow, 7);
}

TEST(MultiTcpKindsTest, FactoryAndRefusals) {
  auto download = engine::CreateMultiTest(0);
  auto upload = engine::CreateMultiTest(1);
  ASSERT_NE(dynamic_cast<kinds::MultiTcpDownloadTest*>(download.get()), nullptr);
  ASSERT_NE(dynamic_cast<kinds::MultiTcpUploadTest*>(upload.get()), nullptr);
  EXPECT_EQ(engine::CreateMultiTest(2), nullptr);
  // Nothing of their kind: refused, and DoTest refuses to run.
  testing::internal::CaptureStderr();
  EXPECT_EQ(download->InitConfig({Entry(1, 1)}), -1);
  EXPECT_EQ(download->DoTest(), -1);
  EXPECT_EQ(upload->InitConfig({Entry(0, 1)}), -1);
  EXPECT_EQ(upload->DoTest(), -1);
  EXPECT_EQ(upload->InitConfig({}), -1);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Valid Config Count is 0\n"), std::string::npos);
  EXPECT_NE(log.find("tcpCount <= 0\n"), std::string::npos);
  EXPECT_EQ(download->DoStop(3), 1);
  EXPECT_EQ(upload->DoStop(3), 1);
  EXPECT_EQ(download->Finish(), 0);
  EXPECT_EQ(upload->Finish(), 0);
}

// Reads the hello of a new connection: its client id and its record.
struct Hello {
  int fd = -1;
  uint32_t clientId = 0;
  TestParams params;
};
bool AcceptHello(varno_testing::LoopbackListener& peer, Hello* out) {
  out->fd = peer.Accept(10000);
  if (out->fd < 0) return false;
  std::vector<uint8_t> body;
  if (!varno_testing::ReadFrame(out->fd, &body, 5000) || body.size() != wire::kHelloSize)
    return false;
  wire::ClientPacketHeader h;
  if (!wire::DecodeClientHeader(body.data(), body.size(), &h)) return false;
  out->clientId = h.clientId;
  return h.type == wire::EPacket_ClientHello &&
         TestParams::Decode(body.data() + wire::kClientHeaderSize, engine::kTestParamsSize,
                            &out->params);
}

TEST(MultiTcpKindsTest, DownloadHellosPerServerAndOneStopEach) {
  varno_testing::LoopbackListener a, b;
  ResetEvents();
  auto test = std::make_unique<kinds::MultiTcpDownloadTest>();
  test->SetCallbacks(0, OnEvent, OnProgress, nullptr);
  ASSERT_EQ(test->InitConfig({Entry(0, 1, a.port()), Entry(0, 2, b.port())}), 1);
  ASSERT_EQ(test->DoTest(), 1);
  EXPECT_EQ(g_started.load(), 1);
  std::vector<Hello> hellos(3);
  ASSERT_TRUE(AcceptHello(a, &hellos[0]));
  ASSERT_TRUE(AcceptHello(b, &hellos[1]));
  ASSERT_TRUE(AcceptHello(b, &hellos[2]));
  // Each connection carries its own server's record; one client id.
  EXPECT_EQ(hellos[0].params.port, a.port());
  EXPECT_EQ(hellos[1].params.port, b.port());
  EXPECT_EQ(hellos[2].params.port, b.port());
  EXPECT_EQ(hellos[1].params.threadcount, 2);
  for (const Hello& h : hellos) EXPECT_EQ(h.clientId, hellos[0].clientId);

  EXPECT_EQ(test->DoStop(7), 1);
  EXPECT_EQ(test->DoStop(8), 1);
  EXPECT_EQ(g_stopped.load(), 1);
  EXPECT_EQ(g_reason.load(), 7);
  auto start = std::chrono::steady_clock::now();
  test.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  for (const Hello& h : hellos) {
    int stops = 0;
    std::vector<uint8_t> body;
    while (varno_testing::ReadFrame(h.fd, &body, 5000)) {
      wire::ClientPacketHeader header;
      ASSERT_TRUE(wire::DecodeClientHeader(body.data(), body.size(), &header));
      EXPECT_EQ(header.type, wire::EPacket_ClientStop);
      EXPECT_EQ(header.clientId, h.clientId);
      ++stops;
    }
    EXPECT_EQ(stops, 1);
    close(h.fd);
  }
  EXPECT_EQ(g_finals.load(), 0);
}

// Peers that take the connections and never read: every sender ends up
// blocked in a send. Destroying the test (after DoStop, or without it, as
// the engine does when its limit passes) wakes them and waits for them, so
// none touches the test afterwards.
void DestroyWithBlockedSenders(bool stop_first) {
  varno_testing::LoopbackListener a, b;
  ResetEvents();
  auto test = std::make_unique<kinds::MultiTcpUploadTest>();
  test->SetCallbacks(0, OnEvent, OnProgress, nullptr);
  TestParams first = Entry(1, 2, a.port()), second = Entry(1, 1, b.port());
  first.packetsize = second.packetsize = 1000000;
  ASSERT_EQ(test->InitConfig({first, second}), 1);
  ASSERT_EQ(test->DoTest(), 0);
  std::vector<Hello> hellos(3);
  ASSERT_TRUE(AcceptHello(a, &hellos[0]));
  ASSERT_TRUE(AcceptHello(a, &hellos[1]));
  ASSERT_TRUE(AcceptHello(b, &hellos[2]));
  EXPECT_EQ(hellos[0].params.port, a.port());
  EXPECT_EQ(hellos[2].params.port, b.port());
  for (const Hello& h : hellos) EXPECT_EQ(h.clientId, hellos[0].clientId);
  // A few 1 MB messages fill the socket buffers.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  if (stop_first) {
    EXPECT_EQ(test->DoStop(9), 1);
    EXPECT_EQ(test->DoStop(10), 1);
    EXPECT_EQ(g_stopped.load(), 1);
    EXPECT_EQ(g_reason.load(), 9);
  }
  auto start = std::chrono::steady_clock::now();
  test.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(g_finals.load(), 0);
  for (const Hello& h : hellos) close(h.fd);
}

TEST(MultiTcpKindsTest, UploadDestroyedWithSendersBlockedAfterDoStop) {
  DestroyWithBlockedSenders(true);
}
TEST(MultiTcpKindsTest, UploadDestroyedWithSendersBlockedWithoutStop) {
  DestroyWithBlockedSenders(false);
}

TEST(MultiTcpKindsTest, UploadNumbersConnectionsAcrossEntriesBeyond255) {
#if defined(VARNO_EMULATED)
  // Hundreds of connections, each with its threads and a peer thread, run
  // out of the emulator's thread resources before the program's.
  GTEST_SKIP() << "needs more threads than the emulator provides";
#elif defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // About 800 threads that a sanitizer runtime slows several times over
  // starve on a small machine; the numbering is the same code in every
  // build, so the plain builds show it.
  GTEST_SKIP() << "hundreds of threads: plain builds only";
#endif
  // 2 + 1 + 255 senders: connection numbers 0-1, 2 and 3-257, each with
  // its own slot. The peers only accept; the test is stopped once all are
  // listed in a report.
  varno_testing::LoopbackListener a, b, c;
  ResetEvents();
  auto test = std::make_unique<kinds::MultiTcpUploadTest>();
  test->SetCallbacks(0, OnEvent, OnProgress, nullptr);
  TestParams e0 = Entry(1, 2, a.port()), e1 = Entry(1, 0, b.port()), e2 = Entry(1, 300, c.port());
  for (TestParams* e : {&e0, &e1, &e2}) e->packetsize = 1000;
  testing::internal::CaptureStderr();
  ASSERT_EQ(test->InitConfig({e0, e1, e2}), 1);
  ASSERT_EQ(test->entries().connectionCount, 258);
  ASSERT_EQ(test->DoTest(), 0);
  // The 258th sender starts 2.57 s after DoTest.
  std::vector<int> fds;
  std::atomic<size_t> accepted{0};
  std::atomic<bool> accepting{true};
  std::thread acceptor([&] {
    while (accepting.load()) {
      for (varno_testing::LoopbackListener* l : {&a, &b, &c}) {
        for (int fd; (fd = l->Accept(0)) >= 0;) fds.push_back(fd);
      }
      accepted.store(fds.size());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(varno_testing::ScaledMs(30000));
  while (accepted.load() < 258 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Then one more report tick, which lists them all.
  const int reports = g_progress.load();
  deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(varno_testing::ScaledMs(5000));
  while (g_progress.load() == reports && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  test->DoStop(2);
  test.reset();
  accepting = false;
  acceptor.join();
  std::string log = testing::internal::GetCapturedStderr();
  for (int fd : fds) close(fd);
  // Stalled senders reconnect (the peers never read), so more may come.
  EXPECT_GE(fds.size(), 258u);
  // The last report lists every connection by its number.
  size_t at = log.rfind("Speed[258]: ");
  ASSERT_NE(at, std::string::npos);
  std::string speed = log.substr(at, log.find('\n', at) - at);
  EXPECT_NE(speed.find("[0] "), std::string::npos);
  EXPECT_NE(speed.find("[2] "), std::string::npos);
  EXPECT_NE(speed.find("[257] "), std::string::npos);
  EXPECT_EQ(speed.find("[258] "), std::string::npos);
}

}  // namespace
