#include "engine/base/socket_util.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/wake_event.h"
#include "engine/testing/loopback_peer.h"

namespace {

using varno_testing::Frame;
using varno_testing::LoopbackListener;
using varno_testing::WriteAll;

// Uses the steady clock, so a change of the wall clock cannot upset the time bounds.
int64_t MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// Owns both ends of a connected Unix stream, which needs no port or handshake. An end set to -1
// counts as closed, and the destructor skips it.
struct Pair {
  int a = -1, b = -1;
  Pair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a = fds[0];
    b = fds[1];
  }
  ~Pair() {
    if (a >= 0) close(a);
    if (b >= 0) close(b);
  }
  // Resetting `b` keeps the destructor from closing a descriptor number that may since have been
  // reused.
  void CloseB() {
    close(b);
    b = -1;
  }
};

TEST(SocketUtilTest, ConnectChecksPortAndAddress) {
  LoopbackListener peer;
  struct Case {
    const char* address;
    int port;
    int expected;
  } cases[] = {
      {"127.0.0.1", 999, -1},  // "strip null"
      {"", 5000, -1},
      {"not an address", 5000, -1},
      {"127.0.0.1", peer.port(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.address) + ":" + std::to_string(c.port));
    int sock = ts::TcpSocket(0);
    ASSERT_GE(sock, 0);
    EXPECT_EQ(ts::ConnectWithLimit(sock, c.address, c.port, 2), c.expected);
    close(sock);
  }
  // Port 1000 passes the port check, so this failure comes from the -1 socket.
  EXPECT_EQ(ts::ConnectWithLimit(-1, "127.0.0.1", 1000, 1), -1);
}

TEST(SocketUtilTest, RefusedConnectFailsWithinTheLimit) {
  int port;
  {
    // The listener is destroyed at the end of this block and only its port number is kept; the
    // test counts on nobody listening there afterwards.
    LoopbackListener closed;
    port = closed.port();
  }
  int sock = ts::TcpSocket(0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ts::ConnectWithLimit(sock, "127.0.0.1", port, 3), -1);
  // The limit of 3 seconds plus half a second of slack.
  EXPECT_LT(MsSince(start), 3500);
  close(sock);
}

TEST(SocketUtilTest, HangingConnectIsCancelled) {
  // A listener that never accepts, with its queue full: the kernel drops
  // further handshakes, so a connect waits for its whole limit.
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&in), sizeof(in)), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  socklen_t len = sizeof(in);
  getsockname(listener, reinterpret_cast<sockaddr*>(&in), &len);
  int port = ntohs(in.sin_port);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int s = ts::TcpSocket(0);
    ts::ConnectWithLimit(s, "127.0.0.1", port, 1);
    fillers.push_back(s);
  }
  ts::WakeEvent cancel;
  ASSERT_TRUE(cancel.Open());
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(cancel.Notify());
  });
  int sock = ts::TcpSocket(0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ts::ConnectWithLimit(sock, "127.0.0.1", port, 20, cancel.fd()), -1);
  EXPECT_LT(MsSince(start), 5000);
  canceller.join();
  close(sock);
  for (int s : fillers) close(s);
  close(listener);
}

TEST(SocketUtilTest, FramesByLength) {
  using ts::FrameEnd;
  struct Case {
    std::string name;
    uint32_t announced;
    size_t body;
    int expected;
    FrameEnd end;
  } cases[] = {
      {"empty frame reports its header", 0, 0, 4, FrameEnd::kNoBody},
      {"small body", 5, 5, 5, FrameEnd::kBody},
      {"largest body", ts::kMaxFrameLength, ts::kMaxFrameLength, 2048000, FrameEnd::kBody},
      {"one byte too long", ts::kMaxFrameLength + 1, 0, -3, FrameEnd::kTooLong},
      {"largest positive length", 0x7fffffffu, 0, -3, FrameEnd::kTooLong},
      // A negative length: a frame without a body, like an empty one.
      {"top bit set", 0x80000010u, 0, 4, FrameEnd::kNoBody},
      {"all bits set", 0xffffffffu, 0, 4, FrameEnd::kNoBody},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    // Written from a second thread because the largest frame, 2048004 bytes with its prefix, can
    // exceed the socket buffers and block until the receiver drains it.
    std::thread writer(
        [&] { WriteAll(p.b, Frame(std::string(c.body, 'x'), c.announced).data(), 4 + c.body); });
    // Sixteen bytes hold the 5-byte body without growing, while the largest body forces a
    // reallocation.
    ts::ByteBuffer buffer(16);
    uint32_t announced = 0;
    const ts::FrameReceipt receipt = ts::ReceiveFrame(p.a, &buffer, -1, &announced);
    EXPECT_EQ(receipt.result, c.expected);
    EXPECT_EQ(static_cast<int>(receipt.end), static_cast<int>(c.end));
    EXPECT_EQ(announced, c.announced);
    // Results above 4 are body lengths here: 4 itself means no body, and refusals are negative.
    // The last byte is checked to show that the body arrived to its end.
    if (c.expected > 4) {
      ASSERT_GE(buffer.size(), c.body);
      EXPECT_EQ(buffer[c.body - 1], 'x');
    } else {
      EXPECT_EQ(buffer.size(), 16u);  // nothing grown for a frame without a body
    }
    writer.join();
  }
}

// A reset and a frame that is too long are both -3 to RecvFrame's callers;
// ReceiveFrame tells a reset apart, so the connection object drops the
// stream only for the latter.
TEST(SocketUtilTest, ResetInTheMiddleOfAFrameIsNotATooLongFrame) {
  LoopbackListener peer;
  int sock = ts::TcpSocket(0);
  ASSERT_GE(sock, 0);
  ASSERT_EQ(ts::ConnectWithLimit(sock, "127.0.0.1", peer.port(), 2), ts::kConnected);
  int server = peer.Accept(5000);
  ASSERT_GE(server, 0);
  auto half = Frame(std::string(100, 'y'));
  // Keeps the 4-byte prefix and 46 of the 100 announced body bytes, so the receiver is still
  // waiting for the rest.
  half.resize(50);
  ASSERT_TRUE(WriteAll(server, half.data(), half.size()));
  // Makes close() send a reset. A normal close would end the receive as kClosed instead.
  linger reset = {1, 0};
  setsockopt(server, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
  close(server);
  ts::ByteBuffer buffer;
  const ts::FrameReceipt receipt = ts::ReceiveFrame(sock, &buffer);
  EXPECT_EQ(static_cast<int>(receipt.end), static_cast<int>(ts::FrameEnd::kReset));
  EXPECT_EQ(receipt.result, ts::kReceiveReset);
  close(sock);
}

// A negative length announces no body: the bytes after it are the next
// frame, not a body to skip.
TEST(SocketUtilTest, FrameWithoutBodyLeavesTheNextFrameIntact) {
  Pair p;
  // Three frames back to back. Treating either negative length as a body to read or skip would
  // swallow "after".
  std::vector<uint8_t> stream = Frame("", 0x80000000u);
  for (const auto& f : {Frame("", 0xfffffffeu), Frame("after")}) {
    stream.insert(stream.end(), f.begin(), f.end());
  }
  ASSERT_TRUE(WriteAll(p.b, stream.data(), stream.size()));
  ts::ByteBuffer buffer;
  uint32_t announced = 0;
  EXPECT_EQ(ts::RecvFrame(p.a, &buffer, -1, &announced), 4);
  EXPECT_EQ(announced, 0x80000000u);
  EXPECT_EQ(ts::RecvFrame(p.a, &buffer, -1, &announced), 4);
  EXPECT_EQ(announced, 0xfffffffeu);
  // Asserted rather than expected, because the next line reads five bytes from the buffer.
  ASSERT_EQ(ts::RecvFrame(p.a, &buffer, -1, &announced), 5);
  EXPECT_EQ(std::string(buffer.data(), buffer.data() + 5), "after");
}

TEST(SocketUtilTest, FrameCutByClosingPeerReturnsZero) {
  Pair p;
  auto half = Frame(std::string(100, 'y'));
  half.resize(50);
  ASSERT_TRUE(WriteAll(p.b, half.data(), half.size()));
  // An orderly close: the receiver takes the 46 body bytes, then recv returns 0. The partial body
  // is not reported in the result.
  p.CloseB();
  ts::ByteBuffer buffer;
  EXPECT_EQ(ts::RecvFrame(p.a, &buffer), 0);
  EXPECT_EQ(ts::RecvFrame(-1, &buffer), 0);
}

TEST(SocketUtilTest, SendAllDeliversEverythingToASlowReader) {
  // Far more than both socket buffers: the sender meets a full buffer many
  // times and must resume each time without losing or repeating a byte.
  Pair p;
  // A 64 KiB send buffer against 8 MiB of data makes the sender stall often.
  int fl = 1 << 16;
  setsockopt(p.a, SOL_SOCKET, SO_SNDBUF, &fl, sizeof(fl));
  std::vector<uint8_t> data(8 << 20);
  // The pattern repeats every 256 bytes (index 37 gives 259, stored as 3), so most slips in
  // position show up as a mismatch.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> got(data.size());
  std::thread reader([&] {
    // The late start lets the buffers fill, so the sender has to wait before the first read.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    size_t n = 0;
    while (n < got.size()) {
      ssize_t r = recv(p.b, got.data() + n, std::min<size_t>(4096, got.size() - n), 0);
      if (r <= 0) break;
      n += static_cast<size_t>(r);
    }
  });
  EXPECT_EQ(ts::SendAll(p.a, data.data(), data.size(), 5), static_cast<int64_t>(data.size()));
  // The join must come before the comparison, as the reader writes `got` until it ends.
  reader.join();
  EXPECT_EQ(got, data);
}

TEST(SocketUtilTest, SendAllGivesUpOnClosedPeerAndOnCancel) {
  std::vector<uint8_t> data(8 << 20, 1);
  {
    Pair p;
    std::thread closer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      p.CloseB();
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ts::SendAll(p.a, data.data(), data.size(), 5), 0);
    EXPECT_LT(MsSince(start), 3000);
    closer.join();
  }
  {
    Pair p;  // nobody reads: only the cancel can end the wait
    ts::WakeEvent cancel;
    ASSERT_TRUE(cancel.Open());
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_TRUE(cancel.Notify());
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ts::SendAll(p.a, data.data(), data.size(), 5, cancel.fd()), 0);
    EXPECT_LT(MsSince(start), 3000);
    canceller.join();
    // Cancelled already (a retired socket): not a byte reaches the peer.
    Pair q;
    EXPECT_EQ(ts::SendAll(q.a, data.data(), 10, 5, cancel.fd()), 0);
    pollfd readable = {q.b, POLLIN, 0};
    EXPECT_EQ(poll(&readable, 1, 0), 0);
  }
  EXPECT_EQ(ts::SendAll(-1, data.data(), 10, 1), 0);
}

TEST(SocketUtilTest, SendAllFillsTheSendBufferPastTheWritableMark) {
  // poll() calls a socket writable only below a mark well short of its send
  // buffer (TCP: two thirds in use; a local socket: a quarter), while send()
  // takes bytes until the buffer is full. Messages sent one after another
  // must use the whole buffer (the upload's is fixed): past the mark, with
  // room left, the next one goes in at once. A local pair, whose buffer only
  // the reader empties, holds still while nobody reads.
  Pair p;
  int size = 1 << 16;
  setsockopt(p.a, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  std::vector<uint8_t> message(2048, 1);
  ts::WakeEvent cancel;
  ASSERT_TRUE(cancel.Open());
  bool past_mark = false;
  for (int i = 0; i < 1000 && !past_mark; ++i) {
    ASSERT_EQ(ts::SendAll(p.a, message.data(), message.size(), 5, cancel.fd()), 2048);
    pollfd writable = {p.a, POLLOUT, 0};
    past_mark = poll(&writable, 1, 0) == 0;
  }
  ASSERT_TRUE(past_mark);
  // Only a wait for writability could hold the next message back; the
  // cancel ends such a wait (a failure), never a passing send.
  std::atomic<bool> done{false};
  std::thread guard([&] {
    for (int i = 0; i < 1000 && !done.load(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(cancel.Notify());
  });
  EXPECT_EQ(ts::SendAll(p.a, message.data(), message.size(), 5, cancel.fd()), 2048);
  done.store(true);
  guard.join();
}

TEST(SocketUtilTest, SocketsAndBuffers) {
  int udp = ts::UdpSocket(100000, 100000);
  ASSERT_GE(udp, 0);
  EXPECT_EQ(ts::BindAny(udp, 0), 0);
  close(udp);
  // An unknown interface counts as one without an address, giving 0; -1 is kept for a failure to
  // open the socket.
  EXPECT_EQ(ts::InterfaceAddress("no-such-if0"), 0);
  // The address stays in network order, so the expected value goes through htonl.
  EXPECT_EQ(ts::InterfaceAddress("lo"), static_cast<int64_t>(htonl(INADDR_LOOPBACK)));
  EXPECT_FALSE(ts::LocalAddressText().empty());
}

// A UDP pair on loopback: `receiver` bound to an ephemeral port, `sender`
// connected to it.
struct UdpPair {
  int receiver = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  UdpPair() {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(receiver, reinterpret_cast<sockaddr*>(&in), sizeof(in)), 0);
    socklen_t len = sizeof(in);
    getsockname(receiver, reinterpret_cast<sockaddr*>(&in), &len);
    EXPECT_EQ(connect(sender, reinterpret_cast<sockaddr*>(&in), sizeof(in)), 0);
    int big = 8 << 20;
    setsockopt(receiver, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
  }
  ~UdpPair() {
    close(receiver);
    close(sender);
  }
  // The next datagram within `ms`; empty when none came.
  std::vector<uint8_t> Receive(int ms) { return varno_testing::ReceiveDatagram(receiver, ms); }
};

// One segmented send arrives as the datagrams of that length, in order and
// byte for byte, up to as many as SegmentsFit allows; when the kernel
// refuses segmentation (here: for a socket that sends without checksums)
// the error says so and nothing leaves.
TEST(SocketUtilTest, SegmentedSendArrivesAsTheSameDatagrams) {
  for (size_t length : {size_t{1}, size_t{32}, size_t{1400}, size_t{8000}, size_t{32500}}) {
    SCOPED_TRACE(length);
    UdpPair pair;
    const int count = ts::SegmentsFit(length);
    ASSERT_GE(count, 1);
    std::vector<uint8_t> data(length * static_cast<size_t>(count));
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + i / 977);
    ASSERT_EQ(ts::SendSegments(pair.sender, nullptr, 0, data.data(), length, count), count)
        << strerror(errno);
    for (int i = 0; i < count; ++i) {
      std::vector<uint8_t> got = pair.Receive(5000);
      ASSERT_EQ(got.size(), length) << "datagram " << i;
      EXPECT_EQ(memcmp(got.data(), data.data() + length * static_cast<size_t>(i), length), 0)
          << "datagram " << i;
    }
    EXPECT_TRUE(pair.Receive(50).empty());
  }
  UdpPair pair;
  int on = 1;
  if (setsockopt(pair.sender, SOL_SOCKET, SO_NO_CHECK, &on, sizeof(on)) != 0)
    GTEST_SKIP() << "no SO_NO_CHECK here";
  std::vector<uint8_t> data(1400 * 4, 0x31);
  EXPECT_EQ(ts::SendSegments(pair.sender, nullptr, 0, data.data(), 1400, 4), -1);
  EXPECT_TRUE(ts::SegmentsRefused(errno)) << strerror(errno);
  EXPECT_TRUE(pair.Receive(50).empty());
}

}  // namespace
