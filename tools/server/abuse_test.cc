// varno-server against clients that mean harm, on loopback: a real server on
// 127.0.0.2, hostile clients on other 127.x addresses. What they must not
// get: memory that grows with what they send, the server to themselves (a
// new client is still served), the log to fill, the metrics endpoint to
// stall, the UDP port, or streams beyond the server's budget.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/records/qos_record.h"
#include "tools/server/options.h"
#include "tools/server/testing/limited_server.h"

namespace {

using namespace varno_testing;

constexpr uint32_t kClientId = 5150;

engine::TestParams TcpDownload(int time_s) { return Params(1, 0, 0, time_s, 0, 0); }
engine::TestParams TcpUpload(int time_s) { return Params(1, 1, 0, time_s, 0, 0); }

bool WriteBytes(int fd, const std::vector<uint8_t>& bytes) {
  return WriteAll(fd, bytes.data(), bytes.size());
}

// A hello frame's length prefix announcing `length` bytes.
std::vector<uint8_t> Prefix(uint32_t length) {
  std::vector<uint8_t> p(wire::kFramePrefixSize);
  wire::PutFrameLength(p.data(), length);
  return p;
}

// Waits until `sample` of the server's metrics satisfies `ok` (up to 10 s).
template <typename Ok>
long long AwaitMetric(LimitedServer& server, const std::string& sample, Ok ok) {
  long long v = server.Metric(sample);
  for (int i = 0; i < 200 && !ok(v); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    v = server.Metric(sample);
  }
  return v;
}

// A frame longer than any hello is refused when its prefix arrives, not
// buffered up to its announced length; one that fits waits for the rest.
TEST(MemoryTest, HelloFramesAreReadUpToAHelloOnly) {
  struct Case {
    const char* name;
    uint32_t announced;
    bool refused;
  };
  const Case cases[] = {{"64 KiB frame", 65536, true},
                        {"just over the limit", 257, true},
                        {"a hello's length", wire::kHelloSize, false}};
  LimitedServer server({"--hello-timeout", "30"});
  ASSERT_GT(server.metricsPort, 0);
  Fds fds;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = fds.Add(Connect("127.0.0.1", kServer, server.port));
    ASSERT_TRUE(WriteBytes(fd, Prefix(c.announced)));
    ASSERT_TRUE(WriteBytes(fd, std::vector<uint8_t>(100, 0)));
    EXPECT_EQ(ClosedByPeer(fd, c.refused ? 5000 : 500), c.refused);
  }
  EXPECT_EQ(server.Metric("varno_refusals_total{reason=\"bad-hello\"}"), 2);
  EXPECT_EQ(server.Metric("varno_connections_waiting_hello"), 1);
  server.Finish();
}

// The stop message sent in the same write as the hello is the session's:
// the front loop leaves it in the socket.
TEST(MemoryTest, BytesBehindTheHelloReachTheSession) {
  LimitedServer server({});
  Fds fds;
  int fd = fds.Add(Connect("127.0.0.1", kServer, server.port));
  std::vector<uint8_t> bytes = HelloFrame(kClientId, TcpDownload(30));
  const std::vector<uint8_t> stop = ControlFrame(kClientId, wire::EPacket_ClientStop);
  bytes.insert(bytes.end(), stop.begin(), stop.end());
  ASSERT_TRUE(WriteBytes(fd, bytes));
  EXPECT_TRUE(ClosedByPeer(fd, 10000));
  server.Finish();
  EXPECT_NE(server.process->errText().find("ended: client-stop"), std::string::npos)
      << server.process->errText();
}

// Uploads of nothing but empty 4-byte frames: the server's heap stays
// where it was (it grew by 48 bytes a frame, capacity kept).
TEST(MemoryTest, EmptyFramesCostNoMemory) {
  LimitedServer server({});
  ASSERT_GT(server.metricsPort, 0);
  const long long before = server.Metric("varno_memory_heap_bytes");
  ASSERT_GE(before, 0);
  // A sanitizer's allocator gives no figure.
  if (before == 0) GTEST_SKIP() << "no heap figure in this build";
  Fds fds;
  const std::vector<uint8_t> empties(4 << 20, 0);  // a million empty frames
  std::vector<int> uploads;
  for (int i = 0; i < 4; ++i) {
    int fd = fds.Add(Connect("127.0.0.1", kServer, server.port));
    ASSERT_TRUE(SendHello(fd, kClientId + i, TcpUpload(30)));
    uploads.push_back(fd);
  }
  for (int round = 0; round < 4; ++round)
    for (int fd : uploads) ASSERT_TRUE(WriteBytes(fd, empties));
  const long long received = AwaitMetric(server, "varno_bytes_total{direction=\"received\"}",
                                         [](long long v) { return v >= 64ll << 20; });
  EXPECT_GE(received, 64ll << 20);
  const long long during = server.Metric("varno_memory_heap_bytes");
  EXPECT_LT(during - before, 4 << 20) << "heap " << before << " -> " << during;
  server.Finish();
}

// Connections beyond a limit are refused and counted by their reason;
// room at another address or prefix, or after a second, stays.
TEST(LockOutTest, LimitsPerAddressPrefixAndConnectionRate) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::vector<std::string> from;  // one connection each, in order
    size_t refused;                 // index of the one refused
    const char* reason;
    std::string after;  // then served (after a second for the rate)
  };
  std::vector<std::string> sixteen(16, "127.0.5.1");
  sixteen.push_back("127.0.5.1");
  const Case cases[] = {
      {"16 of one address", {}, sixteen, 16, "max-per-ip", "127.0.5.2"},
      {"4 of one /24",
       {"--max-per-prefix", "4", "--max-per-ip", "0"},
       {"127.0.6.1", "127.0.6.2", "127.0.6.3", "127.0.6.4", "127.0.6.5"},
       4,
       "max-per-prefix",
       "127.0.7.1"},
      {"1 a second, 2 at once",
       {"--connect-rate", "1"},
       {"127.0.8.1", "127.0.8.2", "127.0.8.3"},
       2,
       "connect-rate",
       "127.0.8.4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LimitedServer server(c.options);
    ASSERT_GT(server.metricsPort, 0);
    Fds fds;
    std::vector<int> conns;
    for (const std::string& ip : c.from)
      conns.push_back(fds.Add(Connect(ip, kServer, server.port)));
    for (size_t i = 0; i < conns.size(); ++i)
      EXPECT_EQ(ClosedByPeer(conns[i], i == c.refused ? 3000 : 10), i == c.refused) << i;
    EXPECT_EQ(server.Metric("varno_refusals_total{reason=\"" + std::string(c.reason) + "\"}"), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    int later = fds.Add(Connect(c.after, kServer, server.port));
    ASSERT_TRUE(SendHello(later, kClientId, TcpDownload(2)));
    char byte;
    EXPECT_TRUE(ReadExactly(later, &byte, 1, 5000));
    server.Finish();
  }
}

// The connections of one client id from one address are one test.
TEST(LockOutTest, MaxSessionsCountsTests) {
  LimitedServer server({"--max-sessions", "1"});
  Fds fds;
  char byte;
  for (int i = 0; i < 3; ++i) {
    int fd = fds.Add(Connect("127.0.0.1", kServer, server.port));
    ASSERT_TRUE(SendHello(fd, kClientId, TcpDownload(20)));
    EXPECT_TRUE(ReadExactly(fd, &byte, 1, 5000)) << "stream " << i;
  }
  int other = fds.Add(Connect("127.0.0.1", kServer, server.port));
  ASSERT_TRUE(SendHello(other, kClientId + 1, TcpDownload(20)));
  EXPECT_TRUE(ClosedByPeer(other, 5000));
  EXPECT_EQ(server.Metric("varno_refusals_total{reason=\"max-sessions\"}"), 1);
  EXPECT_EQ(server.Metric("varno_sessions_running{mode=\"tcp-download\"}"), 3);
  server.Finish();
}

// A session that moves nothing ends after the idle time-out, whatever its
// hello's time (30 s here): a download never read, an upload that sends
// nothing, a UDP download whose client never answers.
TEST(LockOutTest, SessionsThatMoveNothingEnd) {
  struct Case {
    const char* name;
    engine::TestParams params;
    const char* end;
  };
  const Case cases[] = {
      {"tcp download never read", TcpDownload(30), "ended: idle"},
      {"tcp upload of nothing", TcpUpload(30), "ended: idle"},
      {"udp upload of nothing", Params(0, 1, 0, 30, 1000, 125000), "ended: idle"},
      {"udp download, no response", Params(0, 0, 0, 30, 1000, 125000), "ended: no-response"},
      {"pulse upload of nothing", Params(0, 1, 1, 30, 1000, 125000), "ended: idle"},
  };
  LimitedServer server({"--idle-timeout", "2"});
  Fds fds;
  std::vector<int> conns;
  for (const Case& c : cases) {
    int fd = fds.Add(Connect("127.0.0.1", kServer, server.port));
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    ASSERT_TRUE(SendHello(fd, kClientId + static_cast<uint32_t>(conns.size()), c.params));
    conns.push_back(fd);
  }
  // Not read from: the download's stream stays stuck in the sockets.
  for (const char* mode : {"tcp-download", "tcp-upload", "udp-upload", "udp-download", "pulse"}) {
    const std::string sample = "varno_sessions_running{mode=\"" + std::string(mode) + "\"}";
    EXPECT_EQ(AwaitMetric(server, sample, [](long long v) { return v == 0; }), 0) << mode;
  }
  server.Finish();
  const std::string log = server.process->errText();
  for (const Case& c : cases)
    EXPECT_NE(log.find(c.end), std::string::npos) << c.name << "\n" << log;
}

// 64 hostile addresses, each in a /24 of its own (so no prefix limit
// helps), each holding all the connections it may, every one a TCP upload
// that keeps moving a little data: a new client is still served, at the
// defaults.
TEST(LockOutTest, SixtyFourHostileAddressesCannotLockOutANewClient) {
  LimitedServer server({});
  ASSERT_GT(server.metricsPort, 0);
  Fds fds;
  std::vector<int> hostile;
  int refused = 0;
  for (int a = 0; a < 64; ++a) {
    const std::string ip = "127.1." + std::to_string(a) + ".1";
    for (int k = 0; k < 20; ++k) {
      int fd = Connect(ip, kServer, server.port);
      if (fd < 0) continue;
      fds.Add(fd);
      if (!SendHello(fd, kClientId + static_cast<uint32_t>(a * 100 + k), TcpUpload(60))) {
        ++refused;
        continue;
      }
      hostile.push_back(fd);
    }
  }
  const std::vector<uint8_t> empty_frame(4, 0);
  auto keep_moving = [&] {
    for (int fd : hostile)
      send(fd, empty_frame.data(), empty_frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  };
  // Held: 16 per address are served, the rest refused.
  const long long running =
      AwaitMetric(server, "varno_sessions_running{mode=\"tcp-upload\"}", [&](long long v) {
        keep_moving();
        return v >= 64 * 16;
      });
  EXPECT_EQ(running, 64 * 16);
  EXPECT_EQ(server.Metric("varno_refusals_total{reason=\"max-per-ip\"}"), 64 * 4);
  keep_moving();
  int fresh = fds.Add(Connect("127.0.0.1", kServer, server.port));
  ASSERT_TRUE(SendHello(fresh, kClientId - 1, TcpDownload(2)));
  char byte;
  EXPECT_TRUE(ReadExactly(fresh, &byte, 1, 5000)) << "the new client was not served";
  keep_moving();
  EXPECT_EQ(server.Metric("varno_sessions_running{mode=\"tcp-upload\"}"), 64 * 16);
  server.Finish();
}

int CountLines(const std::string& text, const std::string& word) {
  int n = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

// A pulse upload whose every datagram is a window of its own (3,000 in
// about a second): at the default level no line per window; at debug level
// the session's budget, and one line saying how many were left out.
TEST(LogTest, APulseUploadCannotDriveTheLog) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    bool debug;
  };
  const Case cases[] = {{"info", {}, false}, {"debug", {"--log-level", "debug"}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LimitedServer server(c.options);
    Fds fds;
    int control = fds.Add(Connect("127.0.0.1", kServer, server.port));
    int udp = fds.Add(UdpSocket("127.0.0.1"));
    ASSERT_TRUE(SendHello(control, kClientId, Params(0, 1, 1, 3, 100, 125000)));
    const sockaddr_in to = Address(kServer, server.port);
    std::vector<uint8_t> d(100, wire::kFiller);
    for (uint32_t window = 1; window <= 3000; ++window) {
      wire::ClientPacketHeader h;
      h.clientId = kClientId;
      h.reserved4 = window;
      h.type = wire::EPacket_PulseEnd;
      h.length = static_cast<uint32_t>(d.size());
      wire::EncodeClientHeader(h, d.data());
      sendto(udp, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
      if (window % 100 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    // Quiet after its time: done, the summary comes.
    std::vector<uint8_t> payload;
    EXPECT_TRUE(AwaitServerPacket(control, wire::EPacket_ServerSummary, &payload, 15000));
    close(control);
    fds.fds[0] = -1;
    server.Finish();
    const std::string log = server.process->errText();
    const int records = CountLines(log, " pulse qos ");
    if (c.debug) {
      EXPECT_GT(records, 0);
      EXPECT_LE(records, 30 + 2 * 10) << log.size() << " bytes of log";
      EXPECT_NE(log.find("conn 1 suppressed "), std::string::npos);
    } else {
      EXPECT_EQ(records, 0);
    }
    EXPECT_LT(log.size(), 20000u);
  }
}

// 1,500 connections that send a bad hello (each refused with a line) and
// 1,500 that close before their first byte (probes, no line): the log
// holds the global budget's lines and one saying how many were left out.
TEST(LogTest, RefusalsAndProbesCannotDriveTheLog) {
  LimitedServer server({});
  ASSERT_GT(server.metricsPort, 0);
  // Each from an address of its own, 15 to a prefix: within every limit
  // but the log's.
  const auto start = std::chrono::steady_clock::now();
  for (int k = 0; k < 100; ++k) {
    for (int i = 1; i <= 15; ++i) {
      const std::string host = "." + std::to_string(k) + "." + std::to_string(i);
      int bad = Connect("127.2" + host, kServer, server.port);
      int probe = Connect("127.3" + host, kServer, server.port);
      if (bad >= 0) {
        WriteBytes(bad, Prefix(1 << 30));
        close(bad);
      }
      if (probe >= 0) close(probe);
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(AwaitMetric(server, "varno_probes_total", [](long long v) { return v >= 1500; }), 1500);
  EXPECT_EQ(server.Metric("varno_refusals_total{reason=\"bad-hello\"}"), 1500);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the summary line
  server.Finish();
  const std::string log = server.process->errText();
  const int refusals = CountLines(log, "refused=bad-hello");
  EXPECT_LE(refusals, 500 + 50 * (seconds + 3)) << seconds << " s";
  EXPECT_NE(log.find("suppressed "), std::string::npos);
  EXPECT_EQ(log.find("peer-closed"), std::string::npos);
}

// Sixteen connections that send nothing and one that sends a byte every
// half second: a scrape beside them is answered at once, and each of them
// is closed after the endpoint's two seconds.
TEST(MetricsEndpointTest, SilentAndSlowClientsDoNotHoldUpAScrape) {
  LimitedServer server({});
  ASSERT_GT(server.metricsPort, 0);
  Fds fds;
  std::vector<int> silent;
  silent.reserve(16);
  for (int i = 0; i < 16; ++i)
    silent.push_back(fds.Add(Connect(kServer, kServer, server.metricsPort)));
  int slow = fds.Add(Connect(kServer, kServer, server.metricsPort));
  ASSERT_GE(slow, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto start = std::chrono::steady_clock::now();
  const std::string text = HttpGet(kServer, server.metricsPort);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_NE(text.find("varno_build_info{revision=\""), std::string::npos) << text;
  EXPECT_GT(MetricValue(text, "varno_memory_resident_bytes"), 0);
  EXPECT_LT(seconds, 4.0);  // 16 s when they were served one at a time
  // The slow one keeps sending; it is closed all the same.
  bool slow_closed = false;
  for (int i = 0; i < 10 && !slow_closed; ++i) {
    send(slow, "G", 1, MSG_NOSIGNAL);
    slow_closed = ClosedByPeer(slow, 500);
  }
  EXPECT_TRUE(slow_closed);
  for (int fd : silent) EXPECT_TRUE(ClosedByPeer(fd, 3000));
  server.Finish();
}

// "--metrics PORT" listens on loopback only.
TEST(MetricsEndpointTest, APortAloneIsLoopback) {
  ServerProcess server(SERVER_PATH, kServer, {"--metrics", "0"});
  Line l = server.process->WaitForLine(
      [](const std::string& t) { return t.rfind("metrics ", 0) == 0; }, 10000);
  EXPECT_EQ(l.text.rfind("metrics 127.0.0.1:", 0), 0u) << l.text;
  const int port = atoi(l.text.c_str() + l.text.rfind(':') + 1);
  EXPECT_NE(HttpGet("127.0.0.1", port).find("varno_build_info"), std::string::npos);
  server.Finish();
}

// Binds `ip`:`port` for UDP with SO_REUSEADDR as another user (nobody,
// when the test may change user) in a child; true when the bind worked.
bool OtherUserBinds(const std::string& ip, int port) {
  pid_t pid = fork();
  if (pid == 0) {
    if (getuid() == 0 && setuid(65534) != 0) _exit(3);
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in at = Address(ip, port);
    _exit(bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof(at)) == 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The UDP port is the server's alone: another user's socket cannot bind
// it, and every datagram of an upload reaches the server.
TEST(UdpPortShareTest, AnotherUserCannotTakeTheUdpPort) {
  LimitedServer server({"--share-udp-port", "no"});
  ASSERT_GT(server.port, 0);
  EXPECT_FALSE(OtherUserBinds(kServer, server.port));
  EXPECT_FALSE(OtherUserBinds("0.0.0.0", server.port));
  Fds fds;
  int control = fds.Add(Connect("127.0.0.1", kServer, server.port));
  int udp = fds.Add(UdpSocket("127.0.0.1"));
  ASSERT_TRUE(SendHello(control, kClientId, Params(0, 1, 0, 5, 200, 125000)));
  const sockaddr_in to = Address(kServer, server.port);
  for (uint32_t i = 1; i <= 200; ++i)
    SendDatagram(udp, to, kClientId, wire::EPacket_ClientData, i, 200);
  ASSERT_TRUE(SendControl(control, kClientId, wire::EPacket_ClientUploadEnd, 200));
  wire::QosRecord r;
  ASSERT_TRUE(AwaitSummary(control, &r, 10000));
  EXPECT_EQ(r.total.packets, 200u);
  EXPECT_EQ(r.total.lost, 0u);
  server.Finish();
}

TEST(UdpPortShareTest, SharedOnlyWhereAskedOrOnLoopback) {
  struct Case {
    const char* listen;
    const char* share;
    bool shared;
  };
  const Case cases[] = {{"0.0.0.0", "auto", false},  {"192.0.2.7", "auto", false},
                        {"127.0.0.2", "auto", true}, {"127.0.0.2", "no", false},
                        {"0.0.0.0", "yes", true},    {"::1", "auto", true}};
  for (const Case& c : cases) {
    server::ServerOptions o;
    o.listenAddress = c.listen;
    o.shareUdpPort = c.share;
    EXPECT_EQ(server::SharesUdpPort(o), c.shared) << c.listen << " " << c.share;
  }
}

// A download whose client's UDP socket is gone (the control connection
// kept open): the ICMP port unreachable ends the stream at once, not at
// the end of its time.
TEST(EgressTest, AStreamToAClosedPortEnds) {
  struct Case {
    const char* name;
    int pulse;
  };
  for (const Case& c : {Case{"udp-download", 0}, Case{"pulse-download", 1}}) {
    SCOPED_TRACE(c.name);
    LimitedServer server({});
    Fds fds;
    int control = fds.Add(Connect("127.0.0.1", kServer, server.port));
    int udp = UdpSocket("127.0.0.1");
    ASSERT_TRUE(SendHello(control, kClientId, Params(0, 0, c.pulse, 30, 1000, 1000000)));
    SendDatagram(udp, Address(kServer, server.port), kClientId, wire::EPacket_ClientResponse, 1,
                 72);
    EXPECT_GT(CountDatagrams(udp, 1500), 0);
    close(udp);
    const auto closed = std::chrono::steady_clock::now();
    EXPECT_TRUE(ClosedByPeer(control, 10000));
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - closed).count(),
              10.0);
    server.Finish();
    EXPECT_NE(server.process->errText().find("ended: client-unreachable"), std::string::npos)
        << server.process->errText();
  }
}

// Four UDP downloads asking 8 Mbit/s each from a server whose budget is
// 8 Mbit/s: together they get 8, as the receivers count.
TEST(EgressTest, AllSessionsTogetherStayWithinTheTotalRate) {
  LimitedServer server({"--max-total-rate", "8M"});
  Fds fds;
  std::vector<int> udps;
  for (int i = 0; i < 4; ++i) {
    int control = fds.Add(Connect("127.0.0.1", kServer, server.port));
    int udp = fds.Add(UdpSocket("127.0.0.1"));
    int size = 4 << 20;
    setsockopt(udp, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    ASSERT_TRUE(SendHello(control, kClientId + i, Params(0, 0, 0, 10, 1000, 1000000)));
    SendDatagram(udp, Address(kServer, server.port), kClientId + i, wire::EPacket_ClientResponse, 1,
                 72);
    udps.push_back(udp);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // started, bursts spent
  for (int udp : udps) CountDatagrams(udp, 1);                   // drained
  std::vector<std::thread> counters;
  std::vector<int> counts(udps.size());
  for (size_t i = 0; i < udps.size(); ++i)
    counters.emplace_back([&, i] { counts[i] = CountDatagrams(udps[i], 3000); });
  for (auto& t : counters) t.join();
  int total = 0;
  for (int n : counts) {
    total += n;
    EXPECT_GT(n, 0);
  }
  // 8 Mbit/s of 1,000-byte datagrams: 1,000 a second, 3,000 in 3 s (each
  // session alone asked for as many).
  EXPECT_NEAR(total, 3000, 450);
  server.Finish();
}

// At the defaults a TCP download is capped at --max-rate (1 Gbit/s) per
// connection, however fast the client reads.
TEST(EgressTest, TcpDownloadHasADefaultCap) {
  LimitedServer server({});
  Fds fds;
  int fd = fds.Add(Connect("127.0.0.1", kServer, server.port));
  ASSERT_TRUE(SendHello(fd, kClientId, TcpDownload(10)));
  std::vector<char> buffer(1 << 20);
  ASSERT_TRUE(ReadExactly(fd, buffer.data(), 1, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  while (recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT) > 0) {
  }
  long long bytes = 0;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(2)) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t n = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n > 0) bytes += n;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // What sat in the socket buffers when the span began comes on top.
  EXPECT_LT(bytes * 8 / seconds, 1.1e9 + 8.0 * (16 << 20) / seconds);
  EXPECT_GT(bytes, 0);
  server.Finish();
}

}  // namespace
