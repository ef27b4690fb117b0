#include "engine/base/tstc.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/socket_util.h"
#include "engine/testing/loopback_peer.h"
#include "testing/process_counts.h"

namespace {

using varno_testing::Frame;
using varno_testing::LoopbackListener;
using varno_testing::PeerEnd;
using varno_testing::PeerEndName;
using varno_testing::ReadFrame;
using varno_testing::WaitForEnd;
using varno_testing::WriteAll;

// What the callback saw, shared with the test thread.
struct Events {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> connects;  // the byte of every event 0
  std::vector<std::string> bodies;
  int closed = 0;
  long slackNs = -1;  // the receive thread's timer slack, seen at a delivery

  static void Callback(void* owner, ts::TSTCHandle, int event, const void* data, int length) {
    auto* self = static_cast<Events*>(owner);
    std::lock_guard<std::mutex> lock(self->mutex);
    if (event == ts::kTSTCEventConnect)
      self->connects.push_back(*static_cast<const uint8_t*>(data));
    if (event == ts::kTSTCEventData) {
      self->bodies.emplace_back(static_cast<const char*>(data), static_cast<size_t>(length));
      self->slackNs = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    }
    if (event == ts::kTSTCEventClosed) ++self->closed;
    self->changed.notify_all();
  }
  template <typename Pred>
  bool WaitFor(Pred pred, int ms = 10000) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(ms), pred);
  }
};

ts::TSTCConnectParams Params(Events* events, int port, uint8_t quiet, uint8_t recv_framing) {
  ts::TSTCConnectParams p;
  p.owner = events;
  p.callback = &Events::Callback;
  strcpy(p.serverAddress, "127.0.0.1");
  p.port = port;
  p.connectLimit = 5;
  p.receiveLimit = 5;
  p.sendLimit = 5;
  p.stopWait = 2;
  p.bufferSize = 1 << 20;
  p.clearSize = 1 << 20;
  p.sendFraming = ts::kTSTCFramed;
  p.receiveFraming = recv_framing;
  p.quiet = quiet;
  return p;
}

std::string AsString(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Stops and destroys at scope end, whatever the test did.
struct Scoped {
  ts::TSTCHandle h;
  ~Scoped() {
    ts::TSTCStop(h);
    ts::TSTCDestroy(h);
  }
};

// A scripted peer and one object connected to it (with `first` as hello).
struct Connected {
  LoopbackListener peer;
  Events events;
  Scoped c{0};
  int fd = -1;
  Connected(uint8_t quiet, uint8_t recv_framing, const std::string& first = "") {
    auto p = Params(&events, peer.port(), quiet, recv_framing);
    c.h = ts::TSTCInit(&p);
    if (!first.empty()) ts::TSTCSetFirstMessage(c.h, first.data(), static_cast<int>(first.size()));
    if (ts::TSConnServer(c.h, nullptr) == 0) fd = peer.Accept(5000);
  }
  ~Connected() {
    if (fd >= 0) close(fd);
  }
};

TEST(TstcTest, RejectsBadParametersAndUnknownHandles) {
  Events events;
  EXPECT_EQ(ts::TSTCInit(nullptr), 0);
  auto p = Params(&events, 999, 0, 0);
  EXPECT_EQ(ts::TSTCInit(&p), 0);
  p = Params(&events, 5000, 0, 0);
  p.callback = nullptr;
  EXPECT_EQ(ts::TSTCInit(&p), 0);
  int64_t traffic = 0;
  const ts::TSTCHandle unknown = 987654;
  EXPECT_EQ(ts::TSConnServer(unknown, nullptr), -1);
  EXPECT_EQ(ts::TSTCSetFirstMessage(unknown, "x", 1), -1);
  EXPECT_EQ(ts::TSTCSend(unknown, "x", 1), -1);
  EXPECT_EQ(ts::TSTCReconnect(unknown, 1), -1);
  EXPECT_EQ(ts::TSTCReadTraffic(unknown, &traffic), -1);
  EXPECT_EQ(ts::TSTCReadReceived(unknown, &traffic), -1);
  EXPECT_EQ(ts::TSTCStop(unknown), -1);
  EXPECT_EQ(ts::TSTCDestroy(unknown), -1);
}

TEST(TstcTest, HelloFirstFramedMessagesAndTraffic) {
  LoopbackListener peer;
  Events events;
  auto p = Params(&events, peer.port(), 0, ts::kTSTCFramed);
  Scoped c{ts::TSTCInit(&p)};
  ASSERT_NE(c.h, 0);
  ASSERT_EQ(ts::TSTCSetFirstMessage(c.h, "hello", 5), 0);
  EXPECT_EQ(ts::TSTCSetFirstMessage(c.h, std::string(513, 'h').data(), 513), -1);
  EXPECT_EQ(ts::TSTCSend(c.h, "early", 5), -1);  // no socket yet
  ASSERT_EQ(ts::TSConnServer(c.h, nullptr), 0);
  int fd = peer.Accept(5000);
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> body;
  ASSERT_TRUE(ReadFrame(fd, &body, 5000));
  EXPECT_EQ(AsString(body), "hello");
  EXPECT_EQ(ts::TSTCSend(c.h, "abc", 3), 7);  // counts the prefix
  EXPECT_EQ(ts::TSTCSend(c.h, std::string((1 << 20) - 3, 'z').data(), (1 << 20) - 3), -1);
  ASSERT_TRUE(ReadFrame(fd, &body, 5000));
  EXPECT_EQ(AsString(body), "abc");

  // Frames from the peer: one body per event; an empty frame delivers none.
  for (const std::string& s : {std::string("one"), std::string(), std::string(70000, 'q')}) {
    auto f = Frame(s);
    ASSERT_TRUE(WriteAll(fd, f.data(), f.size()));
  }
  ASSERT_TRUE(events.WaitFor([&] { return events.bodies.size() >= 2; }));
  EXPECT_EQ(events.bodies[0], "one");
  EXPECT_EQ(events.bodies[1], std::string(70000, 'q'));
  EXPECT_EQ(events.connects, std::vector<int>{1});

  // 9 + 7 sent (hello, "abc"), 3 + 4 + 70000 received.
  int64_t traffic = -1;
  ASSERT_EQ(ts::TSTCReadReceived(c.h, &traffic), 0);
  EXPECT_EQ(traffic, 3 + 4 + 70000);
  ASSERT_EQ(ts::TSTCReadTraffic(c.h, &traffic), 0);
  EXPECT_EQ(traffic, 9 + 7);
  ASSERT_EQ(ts::TSTCSend(c.h, "abc", 3), 7);
  ASSERT_TRUE(ReadFrame(fd, &body, 5000));
  auto again = Frame("four");
  ASSERT_TRUE(WriteAll(fd, again.data(), again.size()));
  ASSERT_TRUE(events.WaitFor([&] { return events.bodies.size() >= 3; }));
  ASSERT_EQ(ts::TSTCReadTraffic(c.h, &traffic), 0);
  EXPECT_EQ(traffic, 7 + 4);
  ASSERT_EQ(ts::TSTCReadTraffic(c.h, &traffic), 0);
  EXPECT_EQ(traffic, 0);
  close(fd);
}

// The receive loop pauses 5 us after every read; with the default timer
// slack of 50 us the pause would be 55 us and more, and at loopback speeds
// the receive window would fill during it.
TEST(TstcTest, ReceiveThreadSleepsWithoutTimerSlack) {
  Connected k(0, ts::kTSTCFramed);
  ASSERT_GE(k.fd, 0);
  auto f = Frame("x");
  ASSERT_TRUE(WriteAll(k.fd, f.data(), f.size()));
  ASSERT_TRUE(k.events.WaitFor([&] { return !k.events.bodies.empty(); }));
  std::lock_guard<std::mutex> lock(k.events.mutex);
  EXPECT_EQ(k.events.slackNs, 1);
}

TEST(TstcTest, ReconnectSendsTheHelloAgainBeforeQueuedMessages) {
  Connected k(0, ts::kTSTCFramed, "hello");
  int first = k.fd;
  ASSERT_GE(first, 0);
  std::vector<uint8_t> body;
  ASSERT_TRUE(ReadFrame(first, &body, 5000));
  ASSERT_EQ(ts::TSTCReconnect(k.c.h, 1), 0);
  int second = k.peer.Accept(5000);
  ASSERT_GE(second, 0);
  ASSERT_TRUE(k.events.WaitFor([&] { return k.events.connects.size() == 2; }));
  ASSERT_GT(ts::TSTCSend(k.c.h, "after", 5), 0);
  ASSERT_TRUE(ReadFrame(second, &body, 5000));
  EXPECT_EQ(AsString(body), "hello");
  ASSERT_TRUE(ReadFrame(second, &body, 5000));
  EXPECT_EQ(AsString(body), "after");
  // The old connection was closed with a reset, nothing before it.
  EXPECT_STREQ(PeerEndName(WaitForEnd(first, 5000)), PeerEndName(PeerEnd::kReset));
  close(second);
}

TEST(TstcTest, RefusedConnectionLeavesAUsableObject) {
  int closed_port;
  {
    LoopbackListener gone;
    closed_port = gone.port();
  }
  Events events;
  auto p = Params(&events, closed_port, 0, ts::kTSTCFramed);
  Scoped c{ts::TSTCInit(&p)};
  EXPECT_EQ(ts::TSConnServer(c.h, nullptr), -1);
  EXPECT_EQ(events.connects, std::vector<int>{0});
  LoopbackListener peer;
  auto elsewhere = Params(&events, peer.port(), 0, ts::kTSTCFramed);
  EXPECT_EQ(ts::TSConnServer(c.h, &elsewhere), 0);
  int fd = peer.Accept(5000);
  EXPECT_GE(fd, 0);
  close(fd);
}

TEST(TstcTest, QuietCountsRawDataWithoutDelivering) {
  Connected k(1, ts::kTSTCRaw);
  ASSERT_GE(k.fd, 0);
  std::string data(300000, 'd');
  ASSERT_TRUE(WriteAll(k.fd, data.data(), data.size()));
  int64_t total = 0;
  for (int i = 0; i < 3000 && total < 300000; ++i) {
    int64_t t = 0;
    ts::TSTCReadTraffic(k.c.h, &t);
    total += t;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(total, 300000);
  EXPECT_TRUE(k.events.bodies.empty());
}

// Resident memory of this process in bytes.
int64_t ResidentBytes() {
  long pages = 0, resident = 0;
  FILE* f = fopen("/proc/self/statm", "r");
  if (f == nullptr) return -1;
  int got = fscanf(f, "%ld %ld", &pages, &resident);
  fclose(f);
  return got == 2 ? static_cast<int64_t>(resident) * sysconf(_SC_PAGESIZE) : -1;
}

// Receive and framing buffers are sized for the largest message but must
// cost memory only for what passes through them: an engine test with
// several connections and the default 1 MiB buffers otherwise holds 2 MiB
// per connection whatever it moves.
TEST(TstcTest, LargeBuffersCostOnlyWhatPassesThroughThem) {
  constexpr int kBuffer = 32 << 20;
  const int64_t before = ResidentBytes();
  ASSERT_GT(before, 0);
  LoopbackListener peer;
  Events events;
  std::vector<std::unique_ptr<Scoped>> objects;
  std::vector<int> fds;
  for (uint8_t framing : {ts::kTSTCRaw, ts::kTSTCFramed}) {
    auto p = Params(&events, peer.port(), framing == ts::kTSTCRaw ? 1 : 0, framing);
    p.bufferSize = p.clearSize = kBuffer;
    objects.push_back(std::unique_ptr<Scoped>(new Scoped{ts::TSTCInit(&p)}));
    const ts::TSTCHandle h = objects.back()->h;
    ASSERT_NE(h, 0);
    ASSERT_EQ(ts::TSConnServer(h, nullptr), 0);
    int fd = peer.Accept(5000);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    ASSERT_EQ(ts::TSTCSend(h, "abc", 3), 7);
    auto f = Frame(std::string(1000, 'r'));
    ASSERT_TRUE(WriteAll(fd, f.data(), f.size()));
  }
  int64_t received = 0;
  // The raw one counts the whole frame, the framed one its body.
  for (int i = 0; i < 1000 && received < 1004 + 1000; ++i) {
    int64_t t = 0;
    for (const auto& o : objects) {
      ts::TSTCReadReceived(o->h, &t);
      received += t;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(received, 1004 + 1000);
  // Zeroed buffers would make all four resident: 128 MiB.
  EXPECT_LT(ResidentBytes() - before, int64_t{kBuffer});
  for (int fd : fds) close(fd);
}

TEST(TstcTest, WatchdogReconnectsASilentQuietConnection) {
  auto start = std::chrono::steady_clock::now();
  Connected k(1, ts::kTSTCRaw, "hi");
  ASSERT_GE(k.fd, 0);
  int second = k.peer.Accept(10000);  // about 5 s of silence later
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_GE(second, 0);
  EXPECT_GE(waited, std::chrono::milliseconds(4500));
  std::vector<uint8_t> body;
  ASSERT_TRUE(ReadFrame(second, &body, 5000));
  EXPECT_EQ(AsString(body), "hi");
  close(second);
}

// Frames without a body (length 0, or a negative one) deliver nothing and
// keep the connection: what follows them is read as the next frame.
TEST(TstcTest, FramesWithoutBodyDeliverNothingAndKeepTheConnection) {
  Connected k(0, ts::kTSTCFramed);
  ASSERT_GE(k.fd, 0);
  std::vector<uint8_t> stream;
  for (uint32_t announced : {0u, 0x80000000u, 0xffffffffu}) {
    auto f = Frame("", announced);
    stream.insert(stream.end(), f.begin(), f.end());
  }
  auto after = Frame("after");
  stream.insert(stream.end(), after.begin(), after.end());
  ASSERT_TRUE(WriteAll(k.fd, stream.data(), stream.size()));
  ASSERT_TRUE(k.events.WaitFor([&] { return !k.events.bodies.empty(); }));
  int64_t received = 0;
  ASSERT_EQ(ts::TSTCReadReceived(k.c.h, &received), 0);
  EXPECT_EQ(received, 3 * 4 + 5);  // headers of the bodiless frames, then the body
  ASSERT_EQ(ts::TSTCSend(k.c.h, "still", 5), 9);
  std::vector<uint8_t> body;
  ASSERT_TRUE(ReadFrame(k.fd, &body, 5000));
  EXPECT_EQ(AsString(body), "still");
  std::lock_guard<std::mutex> lock(k.events.mutex);
  EXPECT_EQ(k.events.bodies, std::vector<std::string>{"after"});
}

// A length of 2,048,001 up to 0x7fffffff cannot be followed. The connection
// is closed with a reset, and nothing of the rejected body already buffered
// is ever read as frames: here the body starts with a well-formed frame
// and goes on with more of them. A reconnect reads the new connection.
TEST(TstcTest, OverlongFrameDropsTheConnectionUntilAReconnect) {
  for (uint32_t announced : {ts::kMaxFrameLength + 1, 0x7fffffffu}) {
    SCOPED_TRACE(announced);
    Connected k(0, ts::kTSTCFramed, "hello");
    ASSERT_GE(k.fd, 0);
    std::vector<uint8_t> body;
    ASSERT_TRUE(ReadFrame(k.fd, &body, 5000));
    std::vector<uint8_t> inner;
    while (inner.size() < 64 * 1024) {
      auto f = Frame("inner frame");
      inner.insert(inner.end(), f.begin(), f.end());
    }
    std::vector<uint8_t> bad = Frame("", announced);
    bad.insert(bad.end(), inner.begin(), inner.end());
    ASSERT_TRUE(WriteAll(k.fd, bad.data(), bad.size()));
    EXPECT_STREQ(PeerEndName(WaitForEnd(k.fd, 5000)), PeerEndName(PeerEnd::kReset));
    EXPECT_EQ(ts::TSTCSend(k.c.h, "x", 1), -1);  // no connection until a reconnect

    ASSERT_EQ(ts::TSTCReconnect(k.c.h, 1), 0);
    int second = k.peer.Accept(5000);
    ASSERT_GE(second, 0);
    ASSERT_TRUE(ReadFrame(second, &body, 5000));
    EXPECT_EQ(AsString(body), "hello");
    auto fresh = Frame("fresh");
    ASSERT_TRUE(WriteAll(second, fresh.data(), fresh.size()));
    ASSERT_TRUE(k.events.WaitFor([&] { return !k.events.bodies.empty(); }));
    std::lock_guard<std::mutex> lock(k.events.mutex);
    EXPECT_EQ(k.events.bodies, std::vector<std::string>{"fresh"});
    close(second);
  }
}

// Stop closes as every close does: the peer sees a reset, nothing before it.
TEST(TstcTest, StopResetsTheConnection) {
  Connected k(0, ts::kTSTCFramed, "hello");
  ASSERT_GE(k.fd, 0);
  std::vector<uint8_t> body;
  ASSERT_TRUE(ReadFrame(k.fd, &body, 5000));
  ASSERT_EQ(ts::TSTCStop(k.c.h), 0);
  EXPECT_STREQ(PeerEndName(WaitForEnd(k.fd, 5000)), PeerEndName(PeerEnd::kReset));
}

// A reconnect wakes a send blocked on the old connection (the peer reads
// nothing), the old peer sees a reset, and the new connection gets its
// hello.
TEST(TstcTest, ReconnectWakesABlockedSender) {
  Connected k(0, ts::kTSTCFramed, "hello");
  ASSERT_GE(k.fd, 0);
  std::atomic<bool> returned{false};
  std::atomic<bool> in_send{false};
  std::atomic<long> sender_tid{0};
  std::thread sender([&] {
    sender_tid = static_cast<long>(syscall(SYS_gettid));
    std::string message((1 << 20) - 4, 's');
    int sent;
    do {
      in_send = true;
      sent = ts::TSTCSend(k.c.h, message.data(), static_cast<int>(message.size()));
      in_send = false;
    } while (sent > 0);
    returned = true;
  });
  // Wait until the socket buffers are full and the sender sleeps inside a
  // send. A sender that is only starved for a while (a loaded machine) is
  // runnable, not asleep: were the reconnect made then, its next send
  // would go to the new connection, which this test does not drain.
  int64_t before = -1, now = 0;
  while (before != now || now == 0 || !in_send.load() ||
         varno_testing::ThreadState(sender_tid.load()) != 'S') {
    before = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int64_t t = 0;
    ts::TSTCReadTraffic(k.c.h, &t);
    now += t;
  }
  EXPECT_FALSE(returned.load());
  ASSERT_EQ(ts::TSTCReconnect(k.c.h, 1), 0);
  // The send blocked on the old connection gives up. Only then is the old
  // peer read: the reconnect comes from the connection's own thread a
  // moment later, and reading earlier would drain the old connection and
  // let the send go on before the reconnect woke it.
  for (int i = 0; i < 1000 && !returned.load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(returned.load());
  EXPECT_STREQ(PeerEndName(WaitForEnd(k.fd, 10000)), PeerEndName(PeerEnd::kReset));
  int second = k.peer.Accept(10000);
  ASSERT_GE(second, 0);
  std::vector<uint8_t> body;
  ASSERT_TRUE(ReadFrame(second, &body, 5000));
  EXPECT_EQ(AsString(body), "hello");
  close(second);  // ends the sender whatever happened
  sender.join();
}

TEST(TstcTest, StopUnblocksASenderAndReturnsPromptly) {
  LoopbackListener peer;  // accepts but never reads
  Events events;
  auto p = Params(&events, peer.port(), 0, ts::kTSTCFramed);
  p.stopWait = 10;  // "promptly" is well inside it, even on a loaded machine
  ts::TSTCHandle h = ts::TSTCInit(&p);
  ASSERT_EQ(ts::TSConnServer(h, nullptr), 0);
  int fd = peer.Accept(5000);
  std::atomic<bool> blocked_send_returned{false};
  std::thread sender([&] {
    std::string message((1 << 20) - 4, 's');
    while (ts::TSTCSend(h, message.data(), static_cast<int>(message.size())) > 0) {
    }
    blocked_send_returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(blocked_send_returned.load());
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ts::TSTCStop(h), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5000));
  sender.join();
  EXPECT_TRUE(blocked_send_returned.load());
  EXPECT_EQ(events.closed, 1);  // event 2 came before Stop returned
  EXPECT_EQ(ts::TSTCDestroy(h), 0);
  EXPECT_EQ(ts::TSTCSend(h, "x", 1), -1);
  close(fd);
}

// An owner whose data callback blocks for longer than the stop wait. Stop
// must not return (and so let the owner be freed) while the callback still
// runs: under AddressSanitizer a late touch of the freed owner is an error.
struct SlowOwner {
  std::atomic<bool> inCallback{false};
  bool doneAfterSleep = false;  // written by the callback after its sleep
  int closed = 0;
  static void Callback(void* owner, ts::TSTCHandle, int event, const void*, int) {
    auto* self = static_cast<SlowOwner*>(owner);
    if (event == ts::kTSTCEventData) {
      self->inCallback = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));
      self->doneAfterSleep = true;
    }
    if (event == ts::kTSTCEventClosed) ++self->closed;
  }
};

TEST(TstcTest, StopOutwaitsACallbackBlockedPastTheLimit) {
  LoopbackListener peer;
  auto* owner = new SlowOwner;
  ts::TSTCConnectParams p;
  p.owner = owner;
  p.callback = &SlowOwner::Callback;
  strcpy(p.serverAddress, "127.0.0.1");
  p.port = peer.port();
  p.connectLimit = p.receiveLimit = p.sendLimit = 5;
  p.stopWait = 1;  // shorter than the callback's sleep
  p.bufferSize = p.clearSize = 1024;
  ts::TSTCHandle h = ts::TSTCInit(&p);
  ASSERT_NE(h, 0);
  ASSERT_EQ(ts::TSConnServer(h, nullptr), 0);
  int fd = peer.Accept(5000);
  ASSERT_GE(fd, 0);
  auto f = Frame("slow");
  ASSERT_TRUE(WriteAll(fd, f.data(), f.size()));
  for (int i = 0; i < 1000 && !owner->inCallback.load(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(owner->inCallback.load());
  EXPECT_EQ(ts::TSTCStop(h), 0);
  EXPECT_TRUE(owner->doneAfterSleep);  // the callback had returned
  EXPECT_EQ(owner->closed, 1);         // and so had the last one
  delete owner;
  EXPECT_EQ(ts::TSTCDestroy(h), 0);
  close(fd);
}

TEST(TstcTest, StopWithoutReceiveThreadAndDestroyWithoutStop) {
  Events events;
  auto p = Params(&events, 1000, 1, ts::kTSTCRaw);  // never connected
  p.stopWait = 10;  // "as soon as the connect thread has ended" is well inside it
  ts::TSTCHandle h = ts::TSTCInit(&p);
  ASSERT_NE(h, 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ts::TSTCStop(h), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5000));
  EXPECT_EQ(ts::TSTCDestroy(h), 0);
  ts::TSTCHandle h2 = ts::TSTCInit(&p);
  EXPECT_EQ(ts::TSTCDestroy(h2), 0);  // stops on its own
  EXPECT_EQ(ts::TSTCDestroy(h2), -1);
}

TEST(TstcTest, ManyOwnersCreateAndDestroyAtOnce) {
  LoopbackListener peer;
  std::atomic<bool> done{false};
  std::thread acceptor([&] {
    std::vector<int> fds;
    while (!done.load()) {
      int fd = peer.Accept(50);
      if (fd >= 0) fds.push_back(fd);
    }
    for (int fd : fds) close(fd);
  });
  std::vector<std::thread> owners;
  owners.reserve(8);
  for (int t = 0; t < 8; ++t) {
    owners.emplace_back([&] {
      Events events;
      for (int i = 0; i < 5; ++i) {
        auto p = Params(&events, peer.port(), 1, ts::kTSTCRaw);
        ts::TSTCHandle h = ts::TSTCInit(&p);
        ts::TSTCSetFirstMessage(h, "hello", 5);
        ts::TSConnServer(h, nullptr);
        ts::TSTCReconnect(h, 1);
        ts::TSTCSend(h, "x", 1);
        ts::TSTCStop(h);
        ts::TSTCDestroy(h);
      }
    });
  }
  for (auto& t : owners) t.join();
  done = true;
  acceptor.join();
}

}  // namespace
