// Handshake probes and the socket state reader against a listener of the
// test's own on loopback.
#include "tools/runner/latency_probe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testing/free_port.h"
#include "tools/runner/socket_diag.h"

namespace {

using varno_testing::Loopback;

// A listening socket on 127.0.0.1 whose backlog completes handshakes
// without anyone accepting them.
class Listener {
 public:
  // Port 0 lets the kernel choose a free port, which getsockname then reads back. If any step
  // fails port_ stays 0, so each test asserts that it is positive before using it.
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    socklen_t length = sizeof(a);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && listen(fd_, 128) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~Listener() { close(fd_); }
  int fd() const { return fd_; }
  int port() const { return port_; }

 private:
  int fd_ = -1, port_ = 0;
};

TEST(LatencyProbeTest, HandshakesWithAListenerAndAClosedPort) {
  Listener listener;
  ASSERT_GT(listener.port(), 0);
  const double rtt = runner::HandshakeMs(Loopback(listener.port()), 2000);
  EXPECT_GE(rtt, 0);
  EXPECT_LT(rtt, 1000);
  // Nothing is expected to listen on the picked port, so the connect is refused and the result is
  // negative.
  EXPECT_LT(runner::HandshakeMs(Loopback(varno_testing::PickFreePort()), 2000), 0);

  const runner::LatencyFigures idle = runner::IdleLatency(Loopback(listener.port()), 5, 10, 2000);
  EXPECT_EQ(idle.count, 5);
  EXPECT_EQ(idle.failed, 0);
  EXPECT_LE(idle.minMs, idle.medianMs);
}

// The 10, 30, 20 case depends on the order: as taken, the changes 20 and 10 average 15, while
// sorted values would give 10. The empty and all-failed cases check that the figures stay 0 with
// nothing to divide by.
TEST(LatencyProbeTest, FiguresOfASeries) {
  struct Case {
    std::vector<double> rtts;
    int count, failed;
    double median, min, jitter, rpm;
  } cases[] = {
      {{}, 0, 0, 0, 0, 0, 0},
      {{-1, -1}, 0, 2, 0, 0, 0, 0},
      {{40}, 1, 0, 40, 40, 0, 1500},
      {{10, 30, 20}, 3, 0, 20, 10, 15, 3000},
      {{10, -1, 30, 20, 40}, 4, 1, 25, 10, 50.0 / 3, 2400},
  };
  for (const Case& c : cases) {
    // The lengths 0, 2, 1, 3 and 5 all differ, so the length alone identifies a failing case.
    SCOPED_TRACE(c.rtts.size());
    const runner::LatencyFigures f = runner::Summarise(c.rtts);
    EXPECT_EQ(f.count, c.count);
    EXPECT_EQ(f.failed, c.failed);
    EXPECT_DOUBLE_EQ(f.medianMs, c.median);
    EXPECT_DOUBLE_EQ(f.minMs, c.min);
    EXPECT_DOUBLE_EQ(f.jitterMs, c.jitter);
    EXPECT_DOUBLE_EQ(f.rpm, c.rpm);
  }
}

TEST(LatencyProbeTest, LoadedProbeTakesSamplesUntilStopped) {
  Listener listener;
  ASSERT_GT(listener.port(), 0);
  runner::LoadedProbe probe(Loopback(listener.port()), 20, 2000);
  probe.Start();
  std::vector<runner::LoadedProbe::Sample> samples;
  // Polls for five samples instead of sleeping a fixed time, so a slow machine gets up to about 20
  // s and a fast one moves on early.
  for (int waited = 0; waited < 20000 && samples.size() < 5; waited += 10) {
    usleep(10000);
    samples = probe.Samples();
  }
  probe.Stop();
  const size_t taken = probe.Samples().size();
  ASSERT_GE(taken, 5u);
  // Five probe periods of 20 ms: a thread that had outlived Stop would have added samples by now.
  usleep(100000);
  EXPECT_EQ(probe.Samples().size(), taken);  // nothing after Stop
  const auto all = probe.Samples();
  // The end of the window is exclusive, so 1 ms is added to take in the last sample. For the same
  // reason the window below, which ends at the first sample's start, is empty.
  const runner::LatencyFigures f = probe.Figures(all.front().atMs, all.back().atMs + 1);
  EXPECT_EQ(f.count + f.failed, static_cast<int>(taken));
  EXPECT_EQ(probe.Figures(0, all.front().atMs).count, 0);
}

TEST(SocketDiagTest, ReadsTheConnectionsToAServer) {
#if defined(VARNO_EMULATED)
  GTEST_SKIP() << "the emulator passes no socket diagnostics (netlink) to the kernel";
#endif
  Listener listener;
  ASSERT_GT(listener.port(), 0);
  const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in server = Loopback(listener.port());
  ASSERT_EQ(connect(client, reinterpret_cast<const sockaddr*>(&server), sizeof(server)), 0);
  // Nobody accepts or reads the connection; the kernel on the listening side still acknowledges
  // what fits its receive buffer.
  const std::string data(100000, 'x');
  ASSERT_EQ(send(client, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
  std::vector<runner::TcpSocketState> states;
  // send returns once the data is in the socket buffer, which can be before it is acknowledged, so
  // the state is read again until the count catches up, for about 10 s at most.
  for (int waited = 0; waited < 10000; waited += 10) {
    ASSERT_TRUE(runner::ReadTcpStates(server, &states));
    if (states.size() == 1 && states[0].bytesAcked >= data.size()) break;
    usleep(10000);
  }
  ASSERT_EQ(states.size(), 1u);  // the client's side only: the accepted one has another peer
  EXPECT_GE(states[0].bytesAcked, data.size());
  EXPECT_GT(states[0].rttUs, 0u);
  EXPECT_GT(states[0].cwnd, 0u);
  close(client);
  // Another server's connections are not listed.
  EXPECT_TRUE(runner::ReadTcpStates(Loopback(varno_testing::PickFreePort()), &states));
  // The vector still held the earlier connection before this call, so this also checks that the
  // reader clears old entries.
  EXPECT_TRUE(states.empty());
}

}  // namespace
