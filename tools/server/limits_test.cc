// varno-server's limits, drain and operations against a real server on
// 127.0.0.2 and raw clients on other loopback addresses: connections per
// address, sessions at once, connections waiting for a hello, the hello
// time-out, rates and times lowered, the drain on SIGTERM, the metrics
// endpoint and the JSON log.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/testing/e2e_support.h"
#include "tools/server/server_log.h"
#include "tools/server/testing/limited_server.h"

namespace {

using namespace varno_testing;

constexpr uint32_t kClientId = 777;

engine::TestParams TcpDownload(int time_s) { return Params(1, 0, 0, time_s, 0, 0); }

TEST(LimitsTest, ConnectionsOfOneAddressBeyondTheLimitAreRefused) {
  LimitedServer server({"--max-per-ip", "2"});
  ASSERT_GT(server.metricsPort, 0);
  Fds fds;
  int a = fds.Add(Connect("127.0.0.1", kServer, server.port));
  int b = fds.Add(Connect("127.0.0.1", kServer, server.port));
  int c = fds.Add(Connect("127.0.0.1", kServer, server.port));
  int other = fds.Add(Connect("127.0.0.3", kServer, server.port));
  EXPECT_TRUE(ClosedByPeer(c, 5000));
  EXPECT_FALSE(ClosedByPeer(a, 300));
  EXPECT_FALSE(ClosedByPeer(b, 10));
  EXPECT_FALSE(ClosedByPeer(other, 10));
  EXPECT_EQ(server.Metric("varno_refusals_total{reason=\"max-per-ip\"}"), 1);
  // A closed connection makes room again.
  close(a);
  fds.fds[0] = -1;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int d = fds.Add(Connect("127.0.0.1", kServer, server.port));
  EXPECT_FALSE(ClosedByPeer(d, 300));
  server.Finish();
  EXPECT_NE(server.process->errText().find("reason=max-per-ip"), std::string::npos);
}

TEST(LimitsTest, SessionsBeyondTheLimitAreRefusedAndRoomComesBack) {
  LimitedServer server({"--max-sessions", "1"});
  Fds fds;
  int first = fds.Add(Connect("127.0.0.1", kServer, server.port));
  ASSERT_TRUE(SendHello(first, kClientId, TcpDownload(20)));
  char byte;
  ASSERT_TRUE(varno_testing::ReadExactly(first, &byte, 1, 5000));  // served
  int second = fds.Add(Connect("127.0.0.1", kServer, server.port));
  ASSERT_TRUE(SendHello(second, kClientId + 1, TcpDownload(20)));
  EXPECT_TRUE(ClosedByPeer(second, 5000));
  const std::string text = HttpGet(kServer, server.metricsPort);
  EXPECT_EQ(MetricValue(text, "varno_refusals_total{reason=\"max-sessions\"}"), 1) << text;
  EXPECT_EQ(MetricValue(text, "varno_sessions_running{mode=\"tcp-download\"}"), 1) << text;
  close(first);
  fds.fds[0] = -1;
  for (int i = 0; i < 100 && server.Metric("varno_sessions_running{mode=\"tcp-download\"}") != 0;
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  int third = fds.Add(Connect("127.0.0.1", kServer, server.port));
  ASSERT_TRUE(SendHello(third, kClientId + 2, TcpDownload(20)));
  EXPECT_TRUE(varno_testing::ReadExactly(third, &byte, 1, 5000));
  close(third);
  fds.fds[2] = -1;
  server.Finish();
  EXPECT_NE(server.process->errText().find("ended: max-sessions"), std::string::npos);
}

TEST(LimitsTest, ConnectionsWithoutHelloEndByTimeOutOrMakeRoomOldestFirst) {
  LimitedServer server({"--max-pending", "2", "--hello-timeout", "2"});
  Fds fds;
  int oldest = fds.Add(Connect("127.0.0.1", kServer, server.port));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int middle = fds.Add(Connect("127.0.0.1", kServer, server.port));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int newest = fds.Add(Connect("127.0.0.1", kServer, server.port));
  EXPECT_TRUE(ClosedByPeer(oldest, 1000));
  EXPECT_FALSE(ClosedByPeer(middle, 10));
  // A hello still gets its test while others wait.
  ASSERT_TRUE(SendHello(newest, kClientId, TcpDownload(2)));
  char byte;
  EXPECT_TRUE(varno_testing::ReadExactly(newest, &byte, 1, 5000));
  // The time-out ends the idle one.
  EXPECT_TRUE(ClosedByPeer(middle, 10000));
  EXPECT_EQ(server.Metric("varno_refusals_total{reason=\"max-pending\"}"), 1);
  EXPECT_EQ(server.Metric("varno_refusals_total{reason=\"no-hello\"}"), 1);
  server.Finish();
}

// A UDP download asking for 80 Mbit/s for 5 s from a server with limits of
// 8 Mbit/s and 1 s: served at 8 Mbit/s, finished after 1 s and the client's
// warm-up allowance; each lowering logged.
TEST(LimitsTest, RateAndTimeAboveTheLimitsAreLowered) {
  LimitedServer server({"--max-rate", "8M", "--max-time", "1"});
  Fds fds;
  int control = fds.Add(Connect("127.0.0.1", kServer, server.port));
  int udp = fds.Add(UdpSocket("127.0.0.1"));
  ASSERT_TRUE(SendHello(control, kClientId, Params(0, 0, 0, 5, 1000, 10000000)));
  SendDatagram(udp, Address(kServer, server.port), kClientId, wire::EPacket_ClientResponse, 1, 72);
  wire::ServerPacketHeader h;
  std::vector<uint8_t> payload;
  ASSERT_TRUE(ReadServerPacket(control, &h, &payload, 5000));
  ASSERT_EQ(h.command, static_cast<uint32_t>(wire::EPacket_ServerStart));
  const auto start = std::chrono::steady_clock::now();
  int datagrams = CountDatagrams(udp, 1000);  // the first second: 1000 a second
  EXPECT_NEAR(datagrams, 1000, 100);
  ASSERT_TRUE(ReadServerPacket(control, &h, &payload, 10000));
  EXPECT_EQ(h.command, static_cast<uint32_t>(wire::EPacket_ServerFinish));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_NEAR(seconds, 3.0, 0.5);  // 1 s + 2 s for the client's warm-up
  EXPECT_EQ(server.Metric("varno_limits_applied_total{limit=\"max-rate\"}"), 1);
  EXPECT_EQ(server.Metric("varno_limits_applied_total{limit=\"max-time\"}"), 1);
  server.Finish();
  const std::string log = server.process->errText();
  EXPECT_NE(log.find("lowered limit=max-rate asked=10000000 to=1000000"), std::string::npos) << log;
  EXPECT_NE(log.find("lowered limit=max-time asked=5 to=1"), std::string::npos) << log;
}

// SIGTERM: no new connections, the running test goes on to its end, then
// the server exits; a test that does not end is cut at the drain time.
TEST(DrainTest, RunningTestsFinishNewOnesAreTurnedAway) {
  struct Case {
    const char* name;
    bool clientEnds;
  };
  for (const Case& c : {Case{"client ends", true}, Case{"drain time ends", false}}) {
    SCOPED_TRACE(c.name);
    LimitedServer server({"--drain", "3"});
    Fds fds;
    int running = fds.Add(Connect("127.0.0.1", kServer, server.port));
    ASSERT_TRUE(SendHello(running, kClientId, TcpDownload(30)));
    char buffer[65536];
    ASSERT_TRUE(varno_testing::ReadExactly(running, buffer, 1, 5000));
    const auto term = std::chrono::steady_clock::now();
    server.process->Signal(SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LT(Connect("127.0.0.1", kServer, server.port), 0);  // refused
    // Still served after the signal.
    EXPECT_TRUE(varno_testing::ReadExactly(running, buffer, sizeof(buffer), 2000));
    if (c.clientEnds) {
      close(running);
      fds.fds[0] = -1;
    }
    int status = server.process->Wait(15000);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - term).count();
    ASSERT_NE(status, -1);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    if (c.clientEnds) {
      EXPECT_LT(seconds, 2.5);
    } else {
      EXPECT_GE(seconds, 2.9);
      EXPECT_LT(seconds, 8.0);
    }
    EXPECT_NE(server.process->errText().find("draining"), std::string::npos);
  }
}

TEST(OperationsTest, MetricsCountSessionsAndBytesAndTheLogIsJson) {
  LimitedServer server({"--log-format", "json"});
  Fds fds;
  int control = fds.Add(Connect("127.0.0.1", kServer, server.port));
  ASSERT_TRUE(SendHello(control, kClientId, TcpDownload(20)));
  char buffer[65536];
  ASSERT_TRUE(varno_testing::ReadExactly(control, buffer, sizeof(buffer), 5000));
  // The server counts a send once it returns, which may be after the bytes
  // arrived.
  std::string text = HttpGet(kServer, server.metricsPort);
  for (int i = 0; i < 100 && MetricValue(text, "varno_bytes_total{direction=\"sent\"}") < 65536;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    text = HttpGet(kServer, server.metricsPort);
  }
  EXPECT_NE(text.find("# TYPE varno_sessions_running gauge"), std::string::npos) << text;
  EXPECT_EQ(MetricValue(text, "varno_sessions_running{mode=\"tcp-download\"}"), 1) << text;
  EXPECT_EQ(MetricValue(text, "varno_sessions_total{mode=\"tcp-download\"}"), 1);
  EXPECT_GE(MetricValue(text, "varno_bytes_total{direction=\"sent\"}"), 65536);
  EXPECT_EQ(MetricValue(text, "varno_udp_dropped_total{reason=\"foreign-address\"}"), 0);
  close(control);
  fds.fds[0] = -1;
  server.Finish();
  std::istringstream log(server.process->errText());
  std::string line;
  int lines = 0;
  while (std::getline(log, line)) {
    ++lines;
    EXPECT_EQ(line.rfind("{\"ts\":\"", 0), 0u) << line;
    EXPECT_EQ(line.back(), '}') << line;
  }
  EXPECT_GE(lines, 2);
  EXPECT_NE(server.process->errText().find("\"conn\":1"), std::string::npos);
}

TEST(OperationsTest, JsonLogLineFields) {
  struct Case {
    const char* text;
    const char* json;
  };
  const Case cases[] = {
      {"conn 3 udp-download rate=2500000 peer=1.2.3.4:5",
       "{\"ts\":\"1970-01-01T00:00:01.002Z\",\"msg\":\"conn 3 udp-download rate=2500000 "
       "peer=1.2.3.4:5\",\"conn\":3,\"rate\":2500000,\"peer\":\"1.2.3.4:5\"}"},
      {"say \"hi\"\t a=1 a=2",
       "{\"ts\":\"1970-01-01T00:00:01.002Z\",\"msg\":\"say \\\"hi\\\"\\u0009 a=1 a=2\",\"a\":1}"},
      {"stopping (signal)", "{\"ts\":\"1970-01-01T00:00:01.002Z\",\"msg\":\"stopping (signal)\"}"},
  };
  for (const Case& c : cases) EXPECT_EQ(server::JsonLogLine(c.text, 1002), c.json);
}

}  // namespace
