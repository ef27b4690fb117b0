#include "engine/base/tsuc.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/base/ts_clock.h"
#include "testing/free_port.h"

namespace {

// A UDP socket of the test on 127.0.0.1 with an ephemeral port.
struct Peer {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int port = 0;
  Peer() {
    sockaddr_in in = Address(0);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof(in)), 0);
    socklen_t len = sizeof(in);
    getsockname(fd, reinterpret_cast<sockaddr*>(&in), &len);
    port = ntohs(in.sin_port);
  }
  ~Peer() { close(fd); }
  static sockaddr_in Address(int port) {
    sockaddr_in in;
    memset(&in, 0, sizeof(in));
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in.sin_port = htons(static_cast<uint16_t>(port));
    return in;
  }
  void SendTo(int port_to, size_t length, uint8_t fill = 0x5a) {
    std::vector<uint8_t> data(length, fill);
    sockaddr_in to = Address(port_to);
    sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  }
  // Length of the next datagram, or -1 after `ms`.
  int Receive(int ms) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return -1;
    std::vector<uint8_t> buffer(70000);
    return static_cast<int>(recv(fd, buffer.data(), buffer.size(), 0));
  }
};

// A port no socket of this test holds (the kernel's next ephemeral one).
int FreeUdpPort() { return Peer().port; }

struct Events {
  std::mutex mutex;
  std::condition_variable changed;
  int64_t counted = 0;
  int reports = 0;
  int64_t lastReceiveUs = 0;
  std::vector<int> datagrams;  // lengths of the event 4 deliveries

  // Runs on the receive thread for datagrams and on the report thread for counts, so both kinds of
  // event go through the mutex.
  static void Callback(void* owner, ts::TSUCHandle, int event, const void* data, int length) {
    auto* self = static_cast<Events*>(owner);
    std::lock_guard<std::mutex> lock(self->mutex);
    if (event == ts::kTSUCEventCount) {
      self->counted += length;
      self->reports += 1;
      // Copied here because the pointer refers to a variable of the report thread that is gone
      // after the callback.
      self->lastReceiveUs = *static_cast<const int64_t*>(data);
    } else if (event == ts::kTSUCEventDatagram) {
      self->datagrams.push_back(length);
    }
    self->changed.notify_all();
  }
  template <typename Pred>
  bool WaitFor(Pred pred, int ms = 10000) {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate runs with the mutex held, so it may read the fields directly. It is tested
    // before the first wait too, so an event that came earlier is not missed.
    return changed.wait_for(lock, std::chrono::milliseconds(ms), pred);
  }
};

ts::TSUCParams Params(Events* events, int roles, int destination, int local) {
  ts::TSUCParams p;
  p.owner = events;
  p.callback = &Events::Callback;
  p.roles = roles;
  strcpy(p.interfaceName, "eth0");
  strcpy(p.serverAddress, "127.0.0.1");
  p.destinationPort = destination;
  p.localPort = local;
  // Asks for 1048576 bytes each way, leaving room for bursts that arrive while a thread is busy.
  p.sendBuffer = 1 << 20;
  p.receiveBuffer = 1 << 20;
  return p;
}

struct Scoped {
  ts::TSUCHandle h;
  // Declared after the owner of the callbacks, so it is destroyed first and joins the threads
  // while the owner still exists. If the test already destroyed the handle, this call just returns
  // -1.
  ~Scoped() { ts::TSUCDestroy(h); }
};

TEST(TsucTest, BadParametersAndUnknownHandles) {
  Events events;
  // 999 is the highest port refused; the local port 0 does not matter without the receive role.
  ts::TSUCParams p = Params(&events, ts::kTSUCSend, 999, 0);
  EXPECT_EQ(ts::TSUCInit(&p), 0);
  p = Params(&events, ts::kTSUCReceive, 0, 999);
  EXPECT_EQ(ts::TSUCInit(&p), 0);
  EXPECT_EQ(ts::TSUCInit(nullptr), 0);
  const ts::TSUCHandle unknown = 987654;
  EXPECT_EQ(ts::TSUCStart(unknown), -1);
  EXPECT_EQ(ts::TSUCStop(unknown), -1);
  EXPECT_EQ(ts::TSUCSend(unknown, "x", 1), -1);
  EXPECT_EQ(ts::TSUCDiscardCount(unknown, nullptr), -1);
  EXPECT_EQ(ts::TSUCDestroy(unknown), -1);
}

TEST(TsucTest, SendOnlyObjectSendsAndDoesNotStart) {
  Peer server;
  Events events;
  ts::TSUCParams p = Params(&events, ts::kTSUCSend, server.port, 0);
  ts::TSUCHandle h = ts::TSUCInit(&p);
  ASSERT_NE(h, 0);
  Scoped scoped{h};
  // There are no threads to run without the receive role, yet sending works without a start.
  EXPECT_EQ(ts::TSUCStart(h), -1);
  std::vector<uint8_t> data(1400, 0x31);
  EXPECT_EQ(ts::TSUCSend(h, data.data(), 1400), 1400);
  EXPECT_EQ(server.Receive(5000), 1400);
  // An empty datagram is really sent: the peer gets length 0, which Receive keeps apart from its
  // -1 for a timeout.
  EXPECT_EQ(ts::TSUCSend(h, data.data(), 0), 0);
  EXPECT_EQ(server.Receive(5000), 0);
  EXPECT_EQ(ts::TSUCSend(h, nullptr, 5), -1);
  EXPECT_EQ(ts::TSUCStop(h), 0);
  EXPECT_EQ(ts::TSUCDestroy(h), 0);
  EXPECT_EQ(ts::TSUCSend(h, data.data(), 10), -1);  // gone from the registry
}

// A batch leaves as the datagrams one send each would give, in order and
// byte for byte, also past what one kernel call takes (64 datagrams, or
// 65000 bytes with UDP segmentation): laid end to end (one send with
// UDP_SEGMENT where the kernel has it), with segmentation turned off (as on
// a kernel that refuses it) and with gaps between the datagrams (sendmmsg).
TEST(TsucTest, BatchSendsEachDatagramInOrder) {
  struct Case {
    const char* name;
    int stride, length, count;
    uint8_t noSegmentOffload;
  } cases[] = {
      {"end to end", 1400, 1400, 70, 0},
      {"end to end, small", 100, 100, 150, 0},
      {"end to end, segmentation off", 1400, 1400, 70, 1},
      {"with gaps", 1500, 1400, 70, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer server;
    int big = 8 << 20;
    setsockopt(server.fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    Events events;
    ts::TSUCParams p = Params(&events, ts::kTSUCSend, server.port, 0);
    p.noSegmentOffload = c.noSegmentOffload;
    ts::TSUCHandle h = ts::TSUCInit(&p);
    ASSERT_NE(h, 0);
    Scoped scoped{h};
    std::vector<uint8_t> data(static_cast<size_t>(c.count) * c.stride);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 251);
    EXPECT_EQ(ts::TSUCSendBatch(h, data.data(), c.stride, c.length, c.count), c.count);
    for (int i = 0; i < c.count; ++i) {
      pollfd pf = {server.fd, POLLIN, 0};
      ASSERT_GT(poll(&pf, 1, 5000), 0) << "datagram " << i;
      uint8_t buffer[2000];
      ASSERT_EQ(recv(server.fd, buffer, sizeof(buffer), 0), c.length) << "datagram " << i;
      EXPECT_EQ(memcmp(buffer, data.data() + static_cast<size_t>(i) * c.stride, c.length), 0)
          << "datagram " << i;
    }
    pollfd pf = {server.fd, POLLIN, 0};
    EXPECT_EQ(poll(&pf, 1, 100), 0) << "more datagrams than sent";
    EXPECT_EQ(ts::TSUCSendBatch(h, data.data(), c.length - 1, c.length, 2), -1);  // overlapping
  }
}

// While datagrams flow the receive side reads the socket in rounds; a count
// taken between two rounds still includes what reached the socket before it.
TEST(TsucTest, CountTakenWhileDatagramsFlowIncludesWhatArrived) {
  Peer client;
  Events events;
  const int port = FreeUdpPort();
  ts::TSUCParams p = Params(&events, ts::kTSUCReceive, 0, port);
  ts::TSUCHandle h = ts::TSUCInit(&p);
  ASSERT_NE(h, 0);
  Scoped scoped{h};
  ASSERT_EQ(ts::TSUCStart(h), 0);
  int64_t sent = 0, taken_total = 0;
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < 20; ++i) {
      client.SendTo(port, 1000);
      sent += 1000;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    int64_t taken = 0;
    ASSERT_EQ(ts::TSUCTakeCount(h, &taken, nullptr), 0);
    taken_total += taken;
    std::lock_guard<std::mutex> lock(events.mutex);
    ASSERT_EQ(events.counted + taken_total, sent) << "round " << round;
  }
}

TEST(TsucTest, CountsDatagramsOfAnyLengthAndDeliversEachOne) {
  Peer client;
  Events events;
  const int port = FreeUdpPort();
  ts::TSUCParams p = Params(&events, ts::kTSUCSend | ts::kTSUCReceive, client.port, port);
  p.perDatagram = 1;
  ts::TSUCHandle h = ts::TSUCInit(&p);
  ASSERT_NE(h, 0);
  Scoped scoped{h};
  ASSERT_EQ(ts::TSUCStart(h), 0);
  EXPECT_EQ(ts::TSUCStart(h), -1);  // once only
  // The lengths add up to 67043 bytes. The 0 adds nothing to the count and shows only in the list
  // of deliveries; 65507 is the IPv4 maximum, 65535 less 20 bytes of IP header and 8 of UDP
  // header.
  const std::vector<size_t> lengths = {0, 1, 31, 32, 72, 1400, 65507};
  int64_t before = getTimeUS();
  int64_t expected = 0;
  for (size_t n : lengths) {
    client.SendTo(port, n);
    expected += static_cast<int64_t>(n);
  }
  // Waiting for the count is enough for the list as well, because each datagram is delivered
  // before it is counted.
  ASSERT_TRUE(events.WaitFor([&] { return events.counted == expected; }));
  std::lock_guard<std::mutex> lock(events.mutex);
  EXPECT_GE(events.lastReceiveUs, before);
  EXPECT_LE(events.lastReceiveUs, getTimeUS());
  std::vector<int> want(lengths.begin(), lengths.end());
  EXPECT_EQ(events.datagrams, want);
}

// The receive time handed with each datagram is when it reached the
// socket: a datagram that waits behind a slow callback keeps its arrival,
// not the moment it is read.
struct SlowDeliveries {
  std::mutex mutex;
  std::vector<int64_t> stamps, deliveredUs;
  static void Callback(void* owner, ts::TSUCHandle, int event, const void*, int) {
    if (event != ts::kTSUCEventDatagram) return;
    auto* self = static_cast<SlowDeliveries*>(owner);
    // Has to be read inside the callback, on its thread; anywhere else the function returns 0.
    const int64_t stamp = ts::TSUCDatagramReceiveUs();
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      self->stamps.push_back(stamp);
      self->deliveredUs.push_back(getTimeUS());
    }
    // Sleeps outside the lock, so the test thread can look at the lists while the receive thread
    // is held up.
    TSSleep(300);
  }
};

// A receive-only endpoint on `port` that hands each datagram to `slow`.
ts::TSUCHandle SlowEndpoint(SlowDeliveries* slow, int port) {
  Events unused;  // not called: the owner is `slow`
  ts::TSUCParams p = Params(&unused, ts::kTSUCReceive, 0, port);
  p.owner = slow;
  p.callback = &SlowDeliveries::Callback;
  p.perDatagram = 1;
  return ts::TSUCInit(&p);
}

TEST(TsucTest, DatagramsCarryTheirArrivalNotTheirDelivery) {
#if defined(VARNO_EMULATED)
  // qemu-arm does not pass the kernel's receive time (SO_TIMESTAMPNS) on to
  // the program, which then falls back to its own read time.
  GTEST_SKIP() << "no kernel receive time under the emulator";
#endif
  Peer client;
  SlowDeliveries slow;
  const int port = FreeUdpPort();
  Scoped scoped{SlowEndpoint(&slow, port)};
  ASSERT_NE(scoped.h, 0);
  ASSERT_EQ(ts::TSUCStart(scoped.h), 0);
  EXPECT_EQ(ts::TSUCDatagramReceiveUs(), 0);  // not inside a delivery
  client.SendTo(port, 100);
  TSSleep(50);  // the first is being delivered (300 ms)
  const int64_t sent = getTimeUS();
  client.SendTo(port, 100);
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard<std::mutex> lock(slow.mutex);
      if (slow.stamps.size() == 2) break;
    }
    TSSleep(20);
  }
  ASSERT_EQ(ts::TSUCStop(scoped.h), 0);
  std::lock_guard<std::mutex> lock(slow.mutex);
  ASSERT_EQ(slow.stamps.size(), 2u);
  // Read at least 200 ms after it came, stamped when it came.
  EXPECT_GE(slow.deliveredUs[1] - sent, 200000);
  EXPECT_GE(slow.stamps[1], sent);
  EXPECT_LT(slow.stamps[1] - sent, slow.deliveredUs[1] - sent - 150000);
}

// A consumer that must see everything received up to a moment asks
// TSUCDelivered: not while one datagram is still in its callback and
// another waits in the socket, and once both have been handed over.
TEST(TsucTest, DeliveredOnlyOnceEveryArrivedDatagramIsHandedOver) {
  Peer client;
  SlowDeliveries slow;
  const int port = FreeUdpPort();
  Scoped scoped{SlowEndpoint(&slow, port)};
  ASSERT_NE(scoped.h, 0);
  EXPECT_EQ(ts::TSUCDelivered(0), -1);
  EXPECT_EQ(ts::TSUCDelivered(scoped.h), 1);  // not started: nothing to come
  ASSERT_EQ(ts::TSUCStart(scoped.h), 0);
  auto wait_delivered = [&] {
    for (int i = 0; i < 500 && ts::TSUCDelivered(scoped.h) != 1; ++i) TSSleep(10);
    return ts::TSUCDelivered(scoped.h) == 1;
  };
  ASSERT_TRUE(wait_delivered());  // waiting on an empty socket
  const int64_t sent = getTimeUS();
  client.SendTo(port, 100);
  client.SendTo(port, 100);
  TSSleep(50);
  EXPECT_EQ(ts::TSUCDelivered(scoped.h), 0);
  ASSERT_TRUE(wait_delivered());
  std::lock_guard<std::mutex> lock(slow.mutex);
  EXPECT_EQ(slow.stamps.size(), 2u);
  EXPECT_GE(getTimeUS() - sent, 500000);  // two callbacks of 300 ms each
}

TEST(TsucTest, NothingReceivedOrNotCountedReportsNothing) {
  Peer client;
  Events quiet, uncounted;
  const int port_a = FreeUdpPort(), port_b = FreeUdpPort();
  ts::TSUCParams a = Params(&quiet, ts::kTSUCReceive, 0, port_a);
  ts::TSUCParams b = Params(&uncounted, ts::kTSUCReceive, 0, port_b);
  b.noCount = 1;
  Scoped sa{ts::TSUCInit(&a)}, sb{ts::TSUCInit(&b)};
  ASSERT_NE(sa.h, 0);
  ASSERT_NE(sb.h, 0);
  ASSERT_EQ(ts::TSUCStart(sa.h), 0);
  ASSERT_EQ(ts::TSUCStart(sb.h), 0);
  // These 10000 bytes would give a report within a period or so if they were counted.
  for (int i = 0; i < 20; ++i) client.SendTo(port_b, 500);
  // Several report periods pass without a report.
  EXPECT_FALSE(quiet.WaitFor([&] { return quiet.reports > 0; }, 500));
  // The 500 ms spent on the quiet object have passed for this one too, so about 600 ms in all are
  // covered.
  EXPECT_FALSE(uncounted.WaitFor([&] { return uncounted.reports > 0; }, 100));
}

TEST(TsucTest, DiscardedBytesAreNeverReported) {
  Peer client;
  Events events;
  const int port = FreeUdpPort();
  ts::TSUCParams p = Params(&events, ts::kTSUCReceive, 0, port);
  ts::TSUCHandle h = ts::TSUCInit(&p);
  ASSERT_NE(h, 0);
  Scoped scoped{h};
  ASSERT_EQ(ts::TSUCStart(h), 0);
  // Datagrams keep arriving while the count is discarded: every byte is
  // either discarded or reported afterwards, never both.
  std::atomic<bool> sending{true};
  std::atomic<int64_t> sent{0};
  std::thread sender([&] {
    while (sending.load()) {
      client.SendTo(port, 1000);
      // Added after each send; the total is final once the sender has been joined.
      sent.fetch_add(1000);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  // Long enough for a couple of reports before the discard, so both ways of emptying the count are
  // in use.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  int64_t discarded = 0;
  int64_t reported_before;
  {
    std::lock_guard<std::mutex> lock(events.mutex);
    reported_before = events.counted;
  }
  ASSERT_EQ(ts::TSUCDiscardCount(h, &discarded), 0);
  {
    std::lock_guard<std::mutex> lock(events.mutex);
    // A report that was under way has completed by now.
    reported_before = events.counted;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  sending.store(false);
  sender.join();
  // Reported plus discarded must equal sent: a byte handed out twice would push the sum too high,
  // and a lost one would keep it too low until the wait times out.
  ASSERT_TRUE(events.WaitFor([&] { return events.counted + discarded == sent.load(); }))
      << "sent " << sent.load() << " reported " << events.counted << " discarded " << discarded;
  // Shows that reporting goes on after a discard.
  EXPECT_GT(events.counted - reported_before, 0);
}

TEST(TsucTest, StopJoinsTheThreadsAndRefusesItsOwnCallback) {
  Peer client;
  const int port = FreeUdpPort();
  struct Owner {
    std::atomic<ts::TSUCHandle> h{0};
    // The results start at 1, which neither function returns, so a callback that never ran cannot
    // pass for a refusal.
    std::atomic<int> stopResult{1}, destroyResult{1}, calls{0};
    static void Callback(void* owner, ts::TSUCHandle, int event, const void*, int) {
      auto* self = static_cast<Owner*>(owner);
      if (event != ts::kTSUCEventCount) return;
      self->stopResult.store(ts::TSUCStop(self->h.load()));
      self->destroyResult.store(ts::TSUCDestroy(self->h.load()));
      // Raised last, so once the test thread sees a call, both results are already stored.
      self->calls.fetch_add(1);
    }
  } owner;
  ts::TSUCParams p;
  p.owner = &owner;
  p.callback = &Owner::Callback;
  p.roles = ts::kTSUCReceive;
  p.localPort = port;
  // Stored before the start, so the callback cannot read a handle of 0.
  owner.h.store(ts::TSUCInit(&p));
  ASSERT_NE(owner.h.load(), 0);
  ASSERT_EQ(ts::TSUCStart(owner.h.load()), 0);
  client.SendTo(port, 100);
  for (int i = 0; i < 1000 && owner.calls.load() == 0; ++i) TSSleep(10);
  ASSERT_GT(owner.calls.load(), 0);
  EXPECT_EQ(owner.stopResult.load(), -1);
  EXPECT_EQ(owner.destroyResult.load(), -1);
  EXPECT_EQ(ts::TSUCStop(owner.h.load()), 0);
  int calls = owner.calls.load();
  client.SendTo(port, 100);
  // Three report periods, enough for a surviving thread to show itself.
  TSSleep(300);
  EXPECT_EQ(owner.calls.load(), calls);  // no callback after stop
  // A stop is final: the object stays registered but cannot be started again.
  EXPECT_EQ(ts::TSUCStart(owner.h.load()), -1);
  EXPECT_EQ(ts::TSUCDestroy(owner.h.load()), 0);
}

TEST(TsucTest, DestroyWhileAnotherThreadSends) {
  Peer server;
  Events events;
  // Repeated because the overlap depends on timing, and a single round could miss it.
  for (int round = 0; round < 20; ++round) {
    ts::TSUCParams p =
        Params(&events, ts::kTSUCSend | ts::kTSUCReceive, server.port, FreeUdpPort());
    ts::TSUCHandle h = ts::TSUCInit(&p);
    ASSERT_NE(h, 0);
    ASSERT_EQ(ts::TSUCStart(h), 0);
    std::atomic<bool> go{true};
    std::thread sender([&] {
      uint8_t data[64] = {};
      while (go.load()) ts::TSUCSend(h, data, sizeof(data));
    });
    TSSleep(5);
    // The sender is still looping here. A send in progress holds its own reference and finishes on
    // an open socket; later ones no longer find the handle and return -1.
    EXPECT_EQ(ts::TSUCDestroy(h), 0);
    go.store(false);
    sender.join();
  }
}

}  // namespace
