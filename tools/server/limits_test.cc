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

#include "engine/records/qos_record.h"
#include "engine/testing/e2e_support.h"
#include "tools/server/server_log.h"
#include "tools/server/testing/limited_server.h"

namespace {

using namespace varno_testing;

// Tests that need several clients on one address add 1 or 2 to this, because address and client id
// together name a test.
constexpr uint32_t kClientId = 777;

// The leading 1 selects TCP, where the UDP tests below pass 0. Datagram size and rate, the last
// two values, stay 0 here.
engine::TestParams TcpDownload(int time_s) { return Params(1, 0, 0, time_s, 0, 0); }

TEST(LimitsTest, ConnectionsOfOneAddressBeyondTheLimitAreRefused) {
  LimitedServer server({"--max-per-ip", "2"});
  ASSERT_GT(server.metricsPort, 0);
  Fds fds;
  int a = fds.Add(Connect("127.0.0.1", kServer, server.port));
  int b = fds.Add(Connect("127.0.0.1", kServer, server.port));
  int c = fds.Add(Connect("127.0.0.1", kServer, server.port));
  int other = fds.Add(Connect("127.0.0.3", kServer, server.port));
  // Waiting for the refusal first shows that the server has got as far as the third connection.
  // The 300 ms given to `a` then also covers `b` and `other`, so 10 ms is enough for each of them.
  EXPECT_TRUE(ClosedByPeer(c, 5000));
  EXPECT_FALSE(ClosedByPeer(a, 300));
  EXPECT_FALSE(ClosedByPeer(b, 10));
  EXPECT_FALSE(ClosedByPeer(other, 10));
  EXPECT_EQ(server.Metric("varno_refusals_total{reason=\"max-per-ip\"}"), 1);
  // A closed connection makes room again.
  close(a);
  // Slot 0 held `a`. Clearing it keeps the list from naming a closed descriptor, whose number the
  // next Connect may be given.
  fds.fds[0] = -1;
  // The server learns of the close on its own time; the count has to drop before `d` arrives.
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
  // The first byte proves that this test holds the only place. Without the wait the two hellos
  // would race and either could be refused.
  ASSERT_TRUE(varno_testing::ReadExactly(first, &byte, 1, 5000));  // served
  int second = fds.Add(Connect("127.0.0.1", kServer, server.port));
  // The id must differ: from the same address, the same id would join the running test and be
  // served.
  ASSERT_TRUE(SendHello(second, kClientId + 1, TcpDownload(20)));
  EXPECT_TRUE(ClosedByPeer(second, 5000));
  // One page serves both checks, so the refusal and the running session are read from the same
  // answer.
  const std::string text = HttpGet(kServer, server.metricsPort);
  EXPECT_EQ(MetricValue(text, "varno_refusals_total{reason=\"max-sessions\"}"), 1) << text;
  EXPECT_EQ(MetricValue(text, "varno_sessions_running{mode=\"tcp-download\"}"), 1) << text;
  close(first);
  fds.fds[0] = -1;
  // Waits up to 5 s (100 times 50 ms) for the place to be free, since a hello sent earlier could
  // still be refused.
  for (int i = 0; i < 100 && server.Metric("varno_sessions_running{mode=\"tcp-download\"}") != 0;
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  int third = fds.Add(Connect("127.0.0.1", kServer, server.port));
  ASSERT_TRUE(SendHello(third, kClientId + 2, TcpDownload(20)));
  EXPECT_TRUE(varno_testing::ReadExactly(third, &byte, 1, 5000));
  close(third);
  // Slots follow the order of Add: first is 0, second 1 and third 2.
  fds.fds[2] = -1;
  server.Finish();
  EXPECT_NE(server.process->errText().find("ended: max-sessions"), std::string::npos);
}

TEST(LimitsTest, ConnectionsWithoutHelloEndByTimeOutOrMakeRoomOldestFirst) {
  // With two places for waiting connections, the third to arrive pushes one out. The time-out of 2
  // s is long enough to tell that apart from a connection that simply waited too long.
  LimitedServer server({"--max-pending", "2", "--hello-timeout", "2"});
  Fds fds;
  int oldest = fds.Add(Connect("127.0.0.1", kServer, server.port));
  // The pauses give the three connections a clear order of age, on which the choice of the oldest
  // depends.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int middle = fds.Add(Connect("127.0.0.1", kServer, server.port));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int newest = fds.Add(Connect("127.0.0.1", kServer, server.port));
  // By the end of this wait `oldest` is about 1.2 s old, still under the 2 s time-out, so a close
  // within it comes from the newcomer.
  EXPECT_TRUE(ClosedByPeer(oldest, 1000));
  EXPECT_FALSE(ClosedByPeer(middle, 10));
  // A hello still gets its test while others wait.
  ASSERT_TRUE(SendHello(newest, kClientId, TcpDownload(2)));
  char byte;
  EXPECT_TRUE(varno_testing::ReadExactly(newest, &byte, 1, 5000));
  // The time-out ends the idle one.
  EXPECT_TRUE(ClosedByPeer(middle, 10000));
  // One refusal of each kind: `oldest` made room, `middle` ran out of time, and `newest` sent its
  // hello and counts in neither.
  EXPECT_EQ(server.Metric("varno_refusals_total{reason=\"max-pending\"}"), 1);
  EXPECT_EQ(server.Metric("varno_refusals_total{reason=\"no-hello\"}"), 1);
  server.Finish();
}

// A UDP download asking for 80 Mbit/s for 5 s from a server with limits of
// 8 Mbit/s and 1 s: served at 8 Mbit/s, finished after 1 s and the client's
// warm-up allowance; each lowering logged.
TEST(LimitsTest, RateAndTimeAboveTheLimitsAreLowered) {
  // The option is in bits and the hello in bytes: 8M is 1000000 bytes a second, a tenth of the
  // 10000000 asked for below.
  LimitedServer server({"--max-rate", "8M", "--max-time", "1"});
  Fds fds;
  int control = fds.Add(Connect("127.0.0.1", kServer, server.port));
  int udp = fds.Add(UdpSocket("127.0.0.1"));
  ASSERT_TRUE(SendHello(control, kClientId, Params(0, 0, 0, 5, 1000, 10000000)));
  // Nothing else in this test tells the server the port of `udp`; the client id links the datagram
  // to the control connection. It has to go out before the wait for the start packet.
  SendDatagram(udp, Address(kServer, server.port), kClientId, wire::EPacket_ClientResponse, 1, 72);
  wire::ServerPacketHeader h;
  std::vector<uint8_t> payload;
  ASSERT_TRUE(ReadServerPacket(control, &h, &payload, 5000));
  ASSERT_EQ(h.command, static_cast<uint32_t>(wire::EPacket_ServerStart));
  // The clock starts at the start packet, so the second spent counting datagrams is part of the 3
  // s expected below.
  const auto start = std::chrono::steady_clock::now();
  int datagrams = CountDatagrams(udp, 1000);  // the first second: 1000 a second
  // 1000000 bytes a second in datagrams of 1000 bytes make 1000; the rate asked for would make
  // 10000.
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
  // Both values are in bytes a second, unlike the option: 80 Mbit/s is 10000000 and 8 Mbit/s is
  // 1000000.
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
    // At 30 s the test far outlasts the drain time of 3 s, so it cannot end by itself in either
    // case.
    ASSERT_TRUE(SendHello(running, kClientId, TcpDownload(30)));
    char buffer[65536];
    // The test must be running before the signal, or it would count as a new one and be turned
    // away.
    ASSERT_TRUE(varno_testing::ReadExactly(running, buffer, 1, 5000));
    const auto term = std::chrono::steady_clock::now();
    server.process->Signal(SIGTERM);
    // Gives the server time to act on the signal; a connection made sooner could still be
    // accepted.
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
    // Checked first because -1 is no wait status that WIFEXITED could take apart.
    ASSERT_NE(status, -1);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    if (c.clientEnds) {
      // The client left about 0.3 s after the signal, so an exit within 2.5 s shows that the
      // server did not sit out the 3 s.
      EXPECT_LT(seconds, 2.5);
    } else {
      // The lower bound sits just under the drain time to allow for timing error. The upper one
      // shows that the 30 s test was cut.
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
  // Reading 65536 bytes here guarantees that at least as many were sent, which is the figure the
  // byte counter must reach.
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
  // Every line is checked, those of start and shutdown included, so a single message that bypasses
  // the JSON format fails the test.
  while (std::getline(log, line)) {
    ++lines;
    EXPECT_EQ(line.rfind("{\"ts\":\"", 0), 0u) << line;
    EXPECT_EQ(line.back(), '}') << line;
  }
  // An empty log would pass the loop without a check.
  EXPECT_GE(lines, 2);
  EXPECT_NE(server.process->errText().find("\"conn\":1"), std::string::npos);
}

// A download session's sender state: once a second in the log, and in the
// histograms of the metrics (readings while it runs, its retransmissions
// when it ends).
TEST(OperationsTest, DownloadSendersTcpStateInTheLogAndTheMetrics) {
  LimitedServer server({});
  Fds fds;
  int control = fds.Add(Connect("127.0.0.1", kServer, server.port));
  ASSERT_TRUE(SendHello(control, kClientId, TcpDownload(20)));
  std::vector<char> buffer(1 << 16);
  // One reading a second gives two within 2.5 s. The loop below keeps draining the socket so that
  // the sender stays busy.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
  while (std::chrono::steady_clock::now() < until) recv(control, buffer.data(), buffer.size(), 0);
  EXPECT_GE(server.Metric("varno_tcp_srtt_ms_count"), 2);
  // The +Inf bucket of a histogram holds all its observations, so it can be compared like a count.
  EXPECT_GE(server.Metric("varno_tcp_min_rtt_ms_bucket{le=\"+Inf\"}"), 2);
  // This counts sessions observed, not segments sent again: 0 while the only session runs and 1
  // once it has ended, even if nothing was retransmitted.
  EXPECT_EQ(server.Metric("varno_tcp_session_retransmits_count"), 0);
  close(control);
  fds.fds[0] = -1;
  for (int i = 0; i < 100 && server.Metric("varno_tcp_session_retransmits_count") != 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(server.Metric("varno_tcp_session_retransmits_count"), 1);
  server.Finish();
  const std::string log = server.process->errText();
  EXPECT_NE(log.find("conn 1 tcp srtt_ms="), std::string::npos) << log;
  EXPECT_NE(log.find(" delivery_mbps="), std::string::npos) << log;
}

// A download the client resets once its time is over ends as the client's
// own end; one reset before that is still the peer's reset.
TEST(OperationsTest, AResetAfterTheTestsTimeIsTheClientsEnd) {
  struct Case {
    const char* name;
    // The test lasts 1 s, so 1500 ms of reading passes its end and 200 ms stops well inside it.
    int readMs;
    const char* end;
  };
  for (const Case& c : {Case{"after its time", 1500, "ended: client-end"},
                        Case{"before its time", 200, "ended: peer-reset"}}) {
    SCOPED_TRACE(c.name);
    LimitedServer server({});
    int fd = Connect("127.0.0.1", kServer, server.port);
    ASSERT_TRUE(SendHello(fd, kClientId, TcpDownload(1)));
    std::vector<char> buffer(1 << 16);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(c.readMs);
    while (std::chrono::steady_clock::now() < until) recv(fd, buffer.data(), buffer.size(), 0);
    // Lingering switched on with a time of 0 makes close() send a reset instead of the usual
    // orderly end.
    linger reset = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    close(fd);
    // The session should end by itself before Finish stops the server, or the log could give the
    // stop as its reason.
    for (int i = 0; i < 100 && server.Metric("varno_sessions_running{mode=\"tcp-download\"}") != 0;
         ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    server.Finish();
    EXPECT_NE(server.process->errText().find(c.end), std::string::npos)
        << server.process->errText();
  }
}

// IPv6: a TCP download, a UDP download's stream (to the control
// connection's address) and a UDP upload's count, over ::1.
TEST(Ipv6Test, SessionsOverIpv6) {
  // Started directly on ::1, because LimitedServer and the helpers used above work with IPv4
  // loopback addresses.
  varno_testing::ServerProcess server(SERVER_PATH, "::1");
  ASSERT_GT(server.port, 0) << server.process->errText();
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(static_cast<uint16_t>(server.port));
  to.sin6_addr = in6addr_loopback;
  auto tcp = [&] {
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
    return fd;
  };
  // Port 0 lets the kernel choose one. Binding to ::1 gives the datagrams the same source address
  // as the control connection.
  auto udp = [] {
    int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 local{};
    local.sin6_family = AF_INET6;
    local.sin6_addr = in6addr_loopback;
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);
    return fd;
  };
  // The header is written over the start of the filler, so `size` must be at least a header's
  // length.
  auto datagram = [&](int fd, uint32_t id, uint32_t type, uint32_t index, size_t size) {
    std::vector<uint8_t> d(size, wire::kFiller);
    wire::ClientPacketHeader h;
    h.clientId = id;
    h.type = type;
    h.index = index;
    h.length = static_cast<uint32_t>(size);
    wire::EncodeClientHeader(h, d.data());
    sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  };
  Fds fds;
  int download = fds.Add(tcp());
  ASSERT_TRUE(SendHello(download, kClientId, TcpDownload(2)));
  char byte;
  EXPECT_TRUE(varno_testing::ReadExactly(download, &byte, 1, 5000));

  int control = fds.Add(tcp());
  int stream = fds.Add(udp());
  // Each session has its own client id, since all three come from ::1 and may overlap.
  ASSERT_TRUE(SendHello(control, kClientId + 1, Params(0, 0, 0, 2, 1000, 125000)));
  datagram(stream, kClientId + 1, wire::EPacket_ClientResponse, 1, 72);
  // 125000 bytes a second in datagrams of 1000 bytes is 125 a second, about 187 in 1.5 s. The low
  // bound leaves room for a slow start.
  EXPECT_GT(CountDatagrams(stream, 1500), 50);  // 125 a second

  int upload = fds.Add(tcp());
  int data = fds.Add(udp());
  ASSERT_TRUE(SendHello(upload, kClientId + 2, Params(0, 1, 0, 5, 200, 125000)));
  // Indexes run from 1 to 100 and the end message carries the same 100, so the summary should show
  // 100 packets and no loss.
  for (uint32_t i = 1; i <= 100; ++i)
    datagram(data, kClientId + 2, wire::EPacket_ClientData, i, 200);
  ASSERT_TRUE(SendControl(upload, kClientId + 2, wire::EPacket_ClientUploadEnd, 100));
  wire::QosRecord r;
  ASSERT_TRUE(AwaitSummary(upload, &r, 10000));
  EXPECT_EQ(r.total.packets, 100u);
  EXPECT_EQ(r.total.lost, 0u);
  server.Finish();
  EXPECT_NE(server.process->errText().find("peer=[::1]:"), std::string::npos);
}

TEST(OperationsTest, JsonLogLineFields) {
  struct Case {
    const char* text;
    const char* json;
  };
  // The time 1002 is in milliseconds, hence 00:00:01.002. Words of the form key=value become
  // fields after the message, bare when numeric and quoted otherwise. The second case pins the
  // escapes and shows that of a repeated key the first value stays; the third has no fields.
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
