// TSTC under resource pressure: many create/stop/destroy cycles give back
// every thread and descriptor, and an allocation failure at any site of the
// object's life ends in one of the documented results, never a crash, a
// garbled stream or a leak. The binary replaces operator new
// (failing_allocator.cc).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/tstc.h"
#include "engine/testing/failing_allocator.h"
#include "engine/testing/loopback_peer.h"
#include "logging/ts_print.h"
#include "testing/process_counts.h"

namespace {

using varno_testing::LoopbackListener;
using varno_testing::OpenFds;
using varno_testing::Settles;
using varno_testing::Threads;

// A callback that allocates nothing (it runs while allocations may fail):
// counts events and compares every body with the one the peer sends.
struct Events {
  std::atomic<int> connected{0};
  std::atomic<int> bodies{0};
  std::atomic<int> wrongBodies{0};
  std::atomic<int> closed{0};
  const std::string* expected = nullptr;

  static void Callback(void* owner, ts::TSTCHandle, int event, const void* data, int length) {
    auto* self = static_cast<Events*>(owner);
    if (event == ts::kTSTCEventConnect && *static_cast<const uint8_t*>(data) == 1) {
      self->connected.fetch_add(1);
    } else if (event == ts::kTSTCEventData) {
      bool same = self->expected != nullptr &&
                  static_cast<size_t>(length) == self->expected->size() &&
                  memcmp(data, self->expected->data(), self->expected->size()) == 0;
      (same ? self->bodies : self->wrongBodies).fetch_add(1);
    } else if (event == ts::kTSTCEventClosed) {
      self->closed.fetch_add(1);
    }
  }
};

ts::TSTCConnectParams Params(Events* events, int port, uint8_t quiet) {
  ts::TSTCConnectParams p;
  p.owner = events;
  p.callback = &Events::Callback;
  strcpy(p.serverAddress, "127.0.0.1");
  p.port = port;
  p.connectLimit = 2;
  p.receiveLimit = 2;
  p.sendLimit = 2;
  p.stopWait = 2;
  p.bufferSize = 64;  // smaller than the peer's frame: the receive buffer must grow
  p.clearSize = 64;
  p.sendFraming = ts::kTSTCFramed;
  p.receiveFraming = ts::kTSTCFramed;
  p.quiet = quiet;
  return p;
}

// Accepts and closes every connection until destroyed.
class Acceptor {
 public:
  Acceptor()
      : thread_([this] {
          while (!done_.load()) {
            int fd = peer_.Accept(20);
            if (fd >= 0) close(fd);
          }
        }) {}
  ~Acceptor() {
    done_ = true;
    thread_.join();
  }
  int port() const { return peer_.port(); }

 private:
  LoopbackListener peer_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST(TstcResourceTest, ThousandCyclesWithWatchdogGiveEverythingBack) {
  Acceptor acceptor;
  Events events;
  // The log file stays open once written, and it is the process's, not the
  // objects': open it before counting.
  TSPrint("counting descriptors\n");
  const int threads = Threads();
  const int fds = OpenFds();
  // Four owners at once, 250 objects each, as a multi-connection test has.
  std::vector<std::thread> owners;
  owners.reserve(4);
  for (int t = 0; t < 4; ++t) {
    owners.emplace_back([&] {
      for (int i = 0; i < 250; ++i) {
        auto p = Params(&events, acceptor.port(), 1);  // quiet: the watchdog runs
        ts::TSTCHandle h = ts::TSTCInit(&p);
        ASSERT_NE(h, 0);
        if (i % 4 == 0) {
          EXPECT_EQ(ts::TSConnServer(h, nullptr), 0);  // receive thread and socket too
        }
        EXPECT_EQ(ts::TSTCStop(h), 0);
        EXPECT_EQ(ts::TSTCDestroy(h), 0);
        EXPECT_EQ(ts::TSTCSend(h, "x", 1), -1);
      }
    });
  }
  for (auto& t : owners) t.join();
  EXPECT_EQ(events.connected.load(), 4 * 63);
  EXPECT_TRUE(Settles([&] { return Threads() == threads; })) << Threads() << " vs " << threads;
  EXPECT_TRUE(Settles([&] { return OpenFds() == fds; })) << OpenFds() << " vs " << fds;
}

// What one run of an object's life gave, gathered while allocations may
// fail and judged afterwards.
struct Outcome {
  ts::TSTCHandle handle = 0;
  int firstMessage = 0;
  int connect = 0;
  int send = 0;
  bool peerGotHello = false;
  bool peerSawClose = false;
};

// Create, first message, connect, one frame each way, stop, destroy.
Outcome Life(LoopbackListener& peer, Events& events, const std::string& body) {
  Outcome o;
  auto p = Params(&events, peer.port(), 0);
  o.handle = ts::TSTCInit(&p);
  if (o.handle == 0) return o;
  o.firstMessage = ts::TSTCSetFirstMessage(o.handle, "hello", 5);
  o.connect = ts::TSConnServer(o.handle, nullptr);
  int fd = o.connect == 0 ? peer.Accept(2000) : -1;
  if (fd >= 0) {
    uint8_t frame[4 + 5];
    o.peerGotHello = o.firstMessage == 0 && varno_testing::ReadExactly(fd, frame, 9, 2000) &&
                     memcmp(frame + 4, "hello", 5) == 0;
    uint8_t prefix[4] = {0, 0, static_cast<uint8_t>(body.size() >> 8),
                         static_cast<uint8_t>(body.size())};
    varno_testing::WriteAll(fd, prefix, 4);
    varno_testing::WriteAll(fd, body.data(), body.size());
    o.send = ts::TSTCSend(o.handle, "x", 1);
    // Either the body arrives, or the object gives up the connection.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (events.bodies.load() + events.wrongBodies.load() == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      pollfd pfd = {fd, POLLIN, 0};
      if (poll(&pfd, 1, 10) == 1) {
        uint8_t scratch[64];
        ssize_t n = recv(fd, scratch, sizeof(scratch), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN)) {
          o.peerSawClose = true;
          break;
        }
      }
    }
  }
  ts::TSTCStop(o.handle);
  ts::TSTCDestroy(o.handle);
  if (fd >= 0) close(fd);
  // A connection the object gave up right after the handshake waits in the
  // backlog; the next run must not take it for its own.
  for (int stale; (stale = peer.Accept(0)) >= 0;) close(stale);
  return o;
}

TEST(TstcResourceTest, AllocationFailureAtEverySite) {
  LoopbackListener peer;
  const std::string body(1000, 'b');
  // Taken before any object exists: sampled after the warm-up run, the
  // count could still include its threads on their way out, and a later
  // count that has settled lower would never match it. A first thread is
  // started and joined before: ThreadSanitizer starts a thread of its own
  // with the process's first thread, which stays.
  std::thread([] {}).join();
  const int threads = Threads();
  {
    Events warm;
    warm.expected = &body;
    Outcome o = Life(peer, warm, body);  // registry, log and gtest state settle
    ASSERT_EQ(warm.bodies.load(), 1);
    ASSERT_EQ(o.send, 5);
  }
  ASSERT_TRUE(Settles([&] { return Threads() <= threads; })) << Threads() << " vs " << threads;
  int sites = 0;
  for (long n = 0; n < 2000; ++n) {
    const long baseline = varno_testing::LiveBlocks();
    Events events;
    events.expected = &body;
    varno_testing::FailAfter(n);
    Outcome o = Life(peer, events, body);
    const bool failed = varno_testing::Failed();
    varno_testing::FailAfter(-1);
    // Judged before the checks below allocate their messages.
    const bool settled = Settles([&] { return varno_testing::LiveBlocks() <= baseline; });
    const long leaked = varno_testing::LiveBlocks() - baseline;
    SCOPED_TRACE("allocation " + std::to_string(n));
    EXPECT_TRUE(settled) << leaked << " blocks leaked";
    EXPECT_EQ(events.wrongBodies.load(), 0) << "a garbled frame was delivered";
    if (o.handle != 0) {
      EXPECT_TRUE(o.firstMessage == 0 || o.firstMessage == -4) << o.firstMessage;
      EXPECT_TRUE(o.connect == 0 || o.connect == -1) << o.connect;
      if (o.connect == 0 && o.firstMessage == 0) {
        EXPECT_TRUE(o.peerGotHello);
      }
      if (o.connect == 0) {
        EXPECT_TRUE(o.send == 5 || o.send == 0 || o.send == -1) << o.send;
        EXPECT_TRUE(events.bodies.load() == 1 || o.peerSawClose) << "the frame was lost silently";
      }
    }
    // Every thread of this run has ended before the next run starts, so
    // each run is judged on its own threads.
    EXPECT_TRUE(Settles([&] { return Threads() <= threads; })) << Threads() << " vs " << threads;
    if (!failed) break;  // the run got past every allocation
    ++sites;
  }
  EXPECT_GT(sites, 5);
  RecordProperty("allocation_sites", sites);
}

}  // namespace
