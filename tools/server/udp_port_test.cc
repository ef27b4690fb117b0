#include "tools/server/udp_port.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/wake_event.h"
#include "testing/free_port.h"
#include "testing/time_scale.h"
#include "tools/server/endpoint.h"

namespace {

// A sink slower than the datagrams: each takes it 2 ms, so the port's
// receive thread falls behind what the socket holds.
class SlowSink : public server::DatagramSink {
 public:
  void OnDatagram(const server::Datagram&) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ++count;
  }
  std::atomic<int> count{0};
};

class UdpPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(stop_.Open());
    port_ = varno_testing::FreeUdpPort();
    std::string error;
    ASSERT_TRUE(udp_.Open("127.0.0.1", port_, false, stop_.fd(), &error)) << error;
    memset(&to_, 0, sizeof(to_));
    to_.sin_family = AF_INET;
    to_.sin_port = htons(static_cast<uint16_t>(port_));
    inet_pton(AF_INET, "127.0.0.1", &to_.sin_addr);
    client_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client_, 0);
  }
  void TearDown() override {
    if (client_ >= 0) close(client_);
  }
  void SendData(uint32_t client_id, uint32_t index) {
    uint8_t datagram[100] = {};
    wire::ClientPacketHeader h;
    h.clientId = client_id;
    h.index = index;
    h.length = sizeof(datagram);
    h.type = wire::EPacket_ClientData;
    wire::EncodeClientHeader(h, datagram);
    ASSERT_EQ(sendto(client_, datagram, sizeof(datagram), 0, reinterpret_cast<sockaddr*>(&to_),
                     sizeof(to_)),
              static_cast<ssize_t>(sizeof(datagram)));
  }

  ts::WakeEvent stop_;
  int port_ = 0;
  int client_ = -1;
  sockaddr_in to_{};
  server::UdpPort udp_;
};

// A session that learns on its control connection that the upload is over
// takes its figures after Flush: every datagram queued at the port by then
// has been counted, however far behind the receive thread was.
TEST_F(UdpPortTest, FlushReturnsOnceWhatWasQueuedIsHandedOver) {
  SlowSink sink;
  udp_.Register(7, to_, &sink);
  const int n = 50;
  for (uint32_t i = 1; i <= n; ++i) SendData(7, i);
  // The datagrams are in the socket's queue (loopback delivers within
  // sendto); the sink needs 100 ms for them.
  ASSERT_TRUE(udp_.Flush(varno_testing::ScaledMs(10000)));
  EXPECT_EQ(sink.count.load(), n);
  udp_.Unregister(7, to_);
}

// An idle port's receive thread sits in poll for up to a second; a flush
// wakes it and is served at once.
TEST_F(UdpPortTest, FlushOfAnIdlePortReturnsAtOnce) {
  SlowSink sink;
  udp_.Register(7, to_, &sink);
  SendData(7, 1);
  ASSERT_TRUE(udp_.Flush(varno_testing::ScaledMs(10000)));
  // The thread is back in its wait now: a wake-up takes far less than
  // 300 ms (more on a busy or sanitized run), but never the wait's own
  // second.
  const int bound_ms = std::min(varno_testing::ScaledMs(300), 900);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(udp_.Flush(bound_ms));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(bound_ms));
  EXPECT_EQ(sink.count.load(), 1);
  udp_.Unregister(7, to_);
}

// A stream's destination: a UDP socket of the client's address, with the
// address the server sees it by (v4-mapped on a "::" port).
struct Destination {
  int fd = -1;
  server::Endpoint seen;
  ~Destination() {
    if (fd >= 0) close(fd);
  }
};

void OpenDestination(const char* ip, const char* seen_ip, Destination* d) {
  server::Endpoint at;
  ASSERT_TRUE(server::Endpoint::Parse(ip, 0, &at));
  d->fd = socket(at.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(d->fd, 0);
  ASSERT_EQ(bind(d->fd, at.sa(), at.len()), 0);
  server::Endpoint bound;
  socklen_t length = sizeof(bound.addr);
  ASSERT_EQ(getsockname(d->fd, bound.sa(), &length), 0);
  ASSERT_TRUE(server::Endpoint::Parse(seen_ip, bound.port(), &d->seen));
  timeval tv = {0, 200000};
  setsockopt(d->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

class CountingSink : public server::DatagramSink {
 public:
  void OnDatagram(const server::Datagram& d) override {
    indexes.push_back(d.header.index);
    arrivals.push_back(d.arrivalUs);
  }
  std::vector<uint32_t> indexes;
  std::vector<int64_t> arrivals;
};

struct StreamCase {
  const char* port;         // the port's listen address
  const char* client;       // the destination's own address
  const char* seen;         // the same as the port sees it
  const char* port_dialed;  // what the destination sends to
  bool shared;              // and an engine's socket on the wildcard address, same port
};
const StreamCase kStreamCases[] = {{"127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1", false},
                                   {"127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1", true},
                                   {"::1", "::1", "::1", "::1", false},
                                   {"::", "127.0.0.1", "::ffff:127.0.0.1", "127.0.0.1", false}};

// What an engine on the server's host binds on a shared port.
int BindWildcardShared(int port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  server::Endpoint any;
  server::Endpoint::Parse("0.0.0.0", port, &any);
  EXPECT_EQ(bind(fd, any.sa(), any.len()), 0);
  return fd;
}

// Batches of every kind (one datagram, a whole segment-sized run, small
// datagrams) reach the destination as the same datagrams, in order, from
// the port's own address and port; what the destination sends meanwhile
// reaches the port's sink, stamped on arrival.
TEST(UdpStreamTest, BatchesArriveAsTheSameDatagramsFromThePort) {
  for (const StreamCase& c : kStreamCases) {
    SCOPED_TRACE(std::string(c.port) + (c.shared ? " shared" : ""));
    ts::WakeEvent stop;
    ASSERT_TRUE(stop.Open());
    const int port = varno_testing::FreeUdpPort();
    {
      server::UdpPort udp;
      std::string error;
      ASSERT_TRUE(udp.Open(c.port, port, c.shared, stop.fd(), &error)) << error;
      Destination engine;
      if (c.shared) engine.fd = BindWildcardShared(port);
      Destination d;
      OpenDestination(c.client, c.seen, &d);
      CountingSink sink;
      udp.Register(9, d.seen, &sink);
      server::UdpStream stream(&udp, d.seen);
      EXPECT_TRUE(stream.connected());
      uint32_t index = 0;
      for (const auto& batch :
           {std::make_pair<size_t, int>(1400, 1), std::make_pair<size_t, int>(1400, 46),
            std::make_pair<size_t, int>(100, 64)}) {
        const size_t size = batch.first;
        const int count = batch.second;
        std::vector<uint8_t> data(size * static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) {
          const uint32_t k = index + static_cast<uint32_t>(i);
          memcpy(&data[static_cast<size_t>(i) * size], &k, sizeof(k));
          data[static_cast<size_t>(i) * size + size - 1] = static_cast<uint8_t>(k);
        }
        ASSERT_EQ(stream.Send(data.data(), size, count), count);
        for (int i = 0; i < count; ++i, ++index) {
          uint8_t got[2000];
          server::Endpoint from;
          socklen_t length = sizeof(from.addr);
          const ssize_t n = recvfrom(d.fd, got, sizeof(got), 0, from.sa(), &length);
          ASSERT_EQ(n, static_cast<ssize_t>(size)) << "datagram " << index;
          uint32_t k;
          memcpy(&k, got, sizeof(k));
          EXPECT_EQ(k, index);
          EXPECT_EQ(got[size - 1], static_cast<uint8_t>(index));
          EXPECT_EQ(from.port(), port);
        }
      }
      // The destination speaks: its datagram is at the connected socket.
      server::Endpoint dialed;
      ASSERT_TRUE(server::Endpoint::Parse(c.port_dialed, port, &dialed));
      uint8_t datagram[72] = {};
      wire::ClientPacketHeader h;
      h.clientId = 9;
      h.index = 77;
      h.length = sizeof(datagram);
      h.type = wire::EPacket_ClientResponse;
      wire::EncodeClientHeader(h, datagram);
      struct timeval before;
      gettimeofday(&before, nullptr);
      ASSERT_EQ(sendto(d.fd, datagram, sizeof(datagram), 0, dialed.sa(), dialed.len()),
                static_cast<ssize_t>(sizeof(datagram)));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      stream.Relay();
      udp.Unregister(9, d.seen);
      ASSERT_EQ(sink.indexes, std::vector<uint32_t>{77});
      const int64_t sent_us = static_cast<int64_t>(before.tv_sec) * 1000000 + before.tv_usec;
      EXPECT_GE(sink.arrivals[0], sent_us);
#if !defined(VARNO_EMULATED)
      // The kernel's stamp, not the relay's (qemu-arm does not pass the
      // kernel's receive time on; the port then takes its own read time).
      EXPECT_LT(sink.arrivals[0], sent_us + 40000);
#endif
    }
  }
}

// The destination's socket closes: the ICMP port unreachable comes back
// on the connected socket, and the port says the destination is
// unreachable as it does for its own sends.
TEST(UdpStreamTest, AClosedDestinationBecomesUnreachable) {
  for (const StreamCase& c : kStreamCases) {
    SCOPED_TRACE(c.port);
    ts::WakeEvent stop;
    ASSERT_TRUE(stop.Open());
    const int port = varno_testing::FreeUdpPort();
    {
      server::UdpPort udp;
      std::string error;
      ASSERT_TRUE(udp.Open(c.port, port, false, stop.fd(), &error)) << error;
      Destination d;
      OpenDestination(c.client, c.seen, &d);
      udp.Watch(d.seen);
      server::UdpStream stream(&udp, d.seen);
      EXPECT_TRUE(stream.connected());
      uint8_t data[1400 * 4] = {};
      ASSERT_EQ(stream.Send(data, 1400, 4), 4);
      EXPECT_FALSE(udp.Unreachable(d.seen));
      close(d.fd);
      d.fd = -1;
      const auto until = std::chrono::steady_clock::now() +
                         std::chrono::milliseconds(varno_testing::ScaledMs(5000));
      while (!udp.Unreachable(d.seen) && std::chrono::steady_clock::now() < until) {
        stream.Send(data, 1400, 4);
        stream.Relay();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      EXPECT_TRUE(udp.Unreachable(d.seen));
      udp.Unwatch(d.seen);
    }
  }
}

}  // namespace
