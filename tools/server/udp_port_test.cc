#include "tools/server/udp_port.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "engine/base/wake_event.h"
#include "testing/free_port.h"
#include "testing/time_scale.h"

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

}  // namespace
