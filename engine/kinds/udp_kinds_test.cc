// The UDP test kinds in process: configuration, the control handlers with
// packets of every length and content, and both tests against a scripted
// server on loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "engine/base/coding.h"
#include "engine/base/ts_clock.h"
#include "engine/kinds/udp_common.h"
#include "engine/kinds/udp_download.h"
#include "engine/kinds/udp_stream_quality.h"
#include "engine/kinds/udp_upload.h"
#include "engine/records/wire.h"
#include "engine/testing/loopback_peer.h"
#include "logging/ts_print.h"

namespace {

// What the engine callbacks saw (the tests run one at a time per binary).
struct Seen {
  std::mutex mutex;
  int progress = 0;
  int finals = 0;
  int stops = 0;
  wire::QosRecord last;
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex);
    progress = finals = stops = 0;
  }
} g_seen;

void OnEvent(int user, int code, void* data) {
  std::lock_guard<std::mutex> lock(g_seen.mutex);
  if (code == 103) {
    ++g_seen.finals;
    wire::DecodeQosRecord(static_cast<const uint8_t*>(data), wire::kQosRecordSize, &g_seen.last);
  }
  if (code == 104) ++g_seen.stops;
}
void OnProgress(int user, wire::QosRecord record) {
  std::lock_guard<std::mutex> lock(g_seen.mutex);
  ++g_seen.progress;
}
template <typename Pred>
bool WaitFor(Pred pred, int ms = 10000) {
  for (int i = 0; i < ms / 10; ++i) {
    {
      std::lock_guard<std::mutex> lock(g_seen.mutex);
      if (pred()) return true;
    }
    TSSleep(10);
  }
  return false;
}

engine::TestParams Params(int port, int type) {
  engine::TestParams p;
  strcpy(p.server, "127.0.0.1");
  p.port = p.port2 = port;
  p.time = p.time2 = 2;
  p.nodataflowtimeout = 5;
  p.type = type;
  p.protocal = 0;
  p.packetsize = 1000;
  p.rate = 1000000;
  p.sendInterval = 1;
  return p;
}

// A server packet: header with `id` and `command`, then `payload` bytes.
std::vector<uint8_t> ServerPacket(uint32_t id, uint32_t command, size_t payload) {
  std::vector<uint8_t> p(wire::kServerHeaderSize + payload, 0);
  wire::ServerPacketHeader h;
  h.messageId = id;
  h.command = command;
  wire::EncodeServerHeader(h, p.data());
  return p;
}
std::string AsString(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

TEST(UdpKindsTest, ConfigurationDefaultsAndSendInterval) {
  engine::TestParams out;
  engine::TestParams p = Params(5000, 1);
  EXPECT_FALSE(kinds::ConfigureUdpTest("UDPDOWN", 0, p, &out));  // an upload record
  p.protocal = 1;
  EXPECT_FALSE(kinds::ConfigureUdpTest("UDPUP", 1, p, &out));
  struct Case {
    int64_t rate;
    int32_t packetsize;
    int32_t interval;  // microseconds
    int64_t due1000;   // when datagram 1000 is due, microseconds
  } cases[] = {
      {1000000, 1000, 1000, 1000000},  // 8 Mbit/s of 1000-byte datagrams: 1000 a second
      {0, 1000, 1, 1000},              // no rate: as fast as the socket takes them
      {999, 1000, 1, 1000},            // under one datagram a second: unchanged
      {125000000, 1400, 11, 11200},    // 1 Gbit/s: 89285 a second, 11.2 us truncated
      {12500000, 1400, 112, 112000},   // 100 Mbit/s
      {1250000, 1400, 1121, 1120000},  // 10 Mbit/s: 892 a second (892.9 truncated)
      {1000000, 0, 1, 1000},           // no packet size: unchanged
  };
  for (const Case& c : cases) {
    p = Params(5000, 1);
    p.rate = c.rate;
    p.packetsize = c.packetsize;
    ASSERT_TRUE(kinds::ConfigureUdpTest("UDPUP", 1, p, &out));
    EXPECT_EQ(out.sendInterval, c.interval) << c.rate << " " << c.packetsize;
    // The sender's schedule keeps the requested rate where the interval is
    // truncated, and follows the interval where there is no packet rate.
    EXPECT_EQ(kinds::DatagramDueUs(out, 1000), c.due1000) << c.rate << " " << c.packetsize;
    EXPECT_EQ(out.tcpwinsize, 2097152);
    EXPECT_EQ(out.buffersize, 1048576);
    EXPECT_EQ(out.buffersize2, 1048576);
  }
  kinds::UdpUploadTest upload;
  EXPECT_EQ(upload.InitConfig(Params(5000, 0)), -1);
  EXPECT_EQ(upload.DoTest(), 0);  // refuses: "no init"
  EXPECT_EQ(upload.HandleControl(nullptr, 0), -1);
  EXPECT_EQ(upload.Finish(), 0);
  kinds::UdpDownloadTest download;
  EXPECT_EQ(download.InitConfig(Params(5000, 1)), -1);
  EXPECT_EQ(download.DoTest(), 0);
  EXPECT_EQ(download.Finish(), 0);
}

// The pacing never returns before the time asked, however short the wait
// and whatever the sleeps overshot by so far (a wait spun from the start, a
// sleep and then a spin, a sleep alone), and ends at once when stopped.
TEST(UdpKindsTest, PacingNeverEndsBeforeTheTimeAsked) {
  std::atomic<bool> running{false}, stopped{true};
  for (int64_t overshoot_us : {0, 3, 1000}) {
    kinds::SleepOvershoot overshoot;
    overshoot.sixteenths_us = overshoot_us * 16;
    for (int64_t wait_us : {-5, 0, 1, 3, 5, 6, 8, 15, 25, 60, 300, 2000}) {
      for (int round = 0; round < 20; ++round) {
        const int64_t due = kinds::MonoUs() + wait_us;
        kinds::PaceUntilUs(due, running, round % 2 == 0 ? &overshoot : nullptr);
        const int64_t early = due - kinds::MonoUs();
        ASSERT_LE(early, 0) << "wait " << wait_us << " us, overshoot " << overshoot_us
                            << " us: returned " << early << " us early";
      }
    }
  }
  const int64_t before = kinds::MonoUs();
  kinds::PaceUntilUs(before + 10000000, stopped);
  EXPECT_LT(kinds::MonoUs() - before, 1000000);
}

// Control packets of every length up to past a record, with the right and a
// wrong id, each command, then random bytes: short ones are rejected and
// nothing is read beyond a packet's end (the sanitizer builds check that).
template <typename Test>
void FeedEveryLength(Test* test, uint32_t id, int type, bool ended) {
  for (uint32_t command = 0; command <= 16; ++command) {
    if (command == wire::EPacket_ServerSummary || command == wire::EPacket_ServerFinish) continue;
    for (size_t n = 0; n <= wire::kServerHeaderSize + wire::kQosRecordSize + 1; ++n) {
      std::vector<uint8_t> p = ServerPacket(id, command, 200);
      p.resize(n);  // exactly n bytes, so any read past them is caught
      int rc = test->HandleControl(p.data(), p.size());
      bool record = type == 1 && command == wire::EPacket_ServerQos;
      size_t needed =
          record ? wire::kServerHeaderSize + wire::kQosRecordSize : wire::kServerHeaderSize;
      EXPECT_EQ(rc, n < needed || ended ? -1 : 0) << command << " " << n;
      std::vector<uint8_t> foreign = ServerPacket(id + 1, command, 200);
      EXPECT_EQ(test->HandleControl(foreign.data(), foreign.size()), -1);
    }
  }
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    std::vector<uint8_t> junk(rng() % 200);
    for (auto& b : junk) b = static_cast<uint8_t>(rng());
    if (junk.size() >= 4 && i % 2 == 0) coding::PutU32(junk.data(), id);
    if (junk.size() >= 36 && i % 4 == 0) coding::PutU32(junk.data() + 32, wire::EPacket_ServerQos);
    test->HandleControl(junk.data(), junk.size());
  }
}

// Accepts the control connection and reads the hello: the client id.
uint32_t AcceptHello(varno_testing::LoopbackListener* peer, int* fd) {
  *fd = peer->Accept(10000);
  std::vector<uint8_t> hello;
  if (*fd < 0 || !varno_testing::ReadFrame(*fd, &hello, 5000) || hello.size() != wire::kHelloSize)
    return 0;
  wire::ClientPacketHeader h;
  wire::DecodeClientHeader(hello.data(), hello.size(), &h);
  EXPECT_EQ(h.type, wire::EPacket_ClientHello);
  return h.clientId;
}

void SendPacket(int fd, const std::vector<uint8_t>& packet) {
  auto frame = varno_testing::Frame(AsString(packet));
  ASSERT_TRUE(varno_testing::WriteAll(fd, frame.data(), frame.size()));
}

TEST(UdpKindsTest, UploadAgainstAScriptedServer) {
  g_seen.Reset();
  varno_testing::LoopbackListener peer;
  auto test = std::make_unique<kinds::UdpUploadTest>();
  test->SetCallbacks(0, OnEvent, OnProgress, nullptr);
  engine::TestParams p = Params(peer.port(), 1);
  p.time = p.time2 = 30;  // the summary ends it early
  ASSERT_EQ(test->InitConfig(p), 0);
  ASSERT_EQ(test->DoTest(), 0);
  int fd;
  uint32_t id = AcceptHello(&peer, &fd);
  ASSERT_NE(id, 0u);
  FeedEveryLength(test.get(), id, 1, false);
  g_seen.Reset();
  // Over the connection: a record, the summary, a record after it.
  SendPacket(fd, ServerPacket(id, wire::EPacket_ServerQos, wire::kQosRecordSize));
  ASSERT_TRUE(WaitFor([] { return g_seen.progress == 1; }));
  std::vector<uint8_t> summary =
      ServerPacket(id, wire::EPacket_ServerSummary, wire::kQosRecordSize);
  coding::PutU64(summary.data() + wire::kServerHeaderSize + 40, 123456);  // total bytes
  SendPacket(fd, summary);
  SendPacket(fd, ServerPacket(id, wire::EPacket_ServerQos, wire::kQosRecordSize));
  SendPacket(fd, summary);
  // The sender stops and still sends the upload end.
  std::vector<uint8_t> body;
  wire::ClientPacketHeader end;
  ASSERT_TRUE(varno_testing::ReadFrame(fd, &body, 10000));
  ASSERT_TRUE(wire::DecodeClientHeader(body.data(), body.size(), &end));
  EXPECT_EQ(end.type, wire::EPacket_ClientUploadEnd);
  EXPECT_EQ(end.length, wire::kClientHeaderSize);
  EXPECT_GE(end.index, 1u);
  TSSleep(300);
  {
    std::lock_guard<std::mutex> lock(g_seen.mutex);
    EXPECT_EQ(g_seen.progress, 1);  // the record after the summary was rejected
    EXPECT_EQ(g_seen.finals, 1);
    EXPECT_EQ(g_seen.last.total.bytes, 123456u);
  }
  EXPECT_EQ(test->Finish(), 0);
  test.reset();
  close(fd);
}

int OpenDescriptors() {
  int n = 0;
  for (int fd = 0; fd < 4096; ++fd) n += fcntl(fd, F_GETFD) != -1 ? 1 : 0;
  return n;
}

TEST(UdpKindsTest, DestroyedMidRunTheSenderHasEndedAndItsSocketsAreClosed) {
  varno_testing::LoopbackListener peer;
  // The log file stays open once written, and it is the process's, not the
  // test's: open it before counting.
  TSPrint("counting descriptors\n");
  const int before = OpenDescriptors();
  auto test = std::make_unique<kinds::UdpUploadTest>();
  test->SetCallbacks(0, OnEvent, OnProgress, nullptr);
  engine::TestParams p = Params(peer.port(), 1);
  p.time = p.time2 = 30;
  ASSERT_EQ(test->InitConfig(p), 0);
  ASSERT_EQ(test->DoTest(), 0);
  int fd;
  ASSERT_NE(AcceptHello(&peer, &fd), 0u);
  TSSleep(200);  // sending
  test.reset();  // no finish call: the destructor ends everything
  // The sender ended with its upload end, and nothing of the test is open.
  std::vector<uint8_t> body;
  wire::ClientPacketHeader end;
  ASSERT_TRUE(varno_testing::ReadFrame(fd, &body, 5000));
  ASSERT_TRUE(wire::DecodeClientHeader(body.data(), body.size(), &end));
  EXPECT_EQ(end.type, wire::EPacket_ClientUploadEnd);
  EXPECT_GT(end.index, 100u);  // 1000 a second for 200 ms
  // The accepted connection only (the control connection's last reference
  // may go a moment after its threads have ended).
  for (int i = 0; i < 200 && OpenDescriptors() != before + 1; ++i) TSSleep(10);
  EXPECT_EQ(OpenDescriptors(), before + 1);
  close(fd);
}

// A UDP socket of the scripted server on 127.0.0.1:`port`. The test's data
// socket binds the same port on every address; datagrams for it are sent
// to 127.0.0.3, which only its wildcard binding matches.
struct ScriptedUdp {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int port;
  explicit ScriptedUdp(int p) : port(p) {
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in in = To("127.0.0.1");
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof(in)), 0);
  }
  ~ScriptedUdp() { close(fd); }
  sockaddr_in To(const char* address) const {
    sockaddr_in in;
    memset(&in, 0, sizeof(in));
    in.sin_family = AF_INET;
    inet_pton(AF_INET, address, &in.sin_addr);
    in.sin_port = htons(static_cast<uint16_t>(port));
    return in;
  }
  // The next datagram within `ms`, or an empty vector.
  std::vector<uint8_t> Receive(int ms) { return varno_testing::ReceiveDatagram(fd, ms); }
};

// What the scripted server's UDP socket got from an upload, read on a
// thread of its own: each datagram's index, length, the kernel's receive
// time (the wall clock), the client id it carries and whether its bytes
// are those of an upload datagram; and the kernel's count of the datagrams
// it dropped for want of room in the socket. The client id is compared
// after the run: the first datagrams may come before the hello is read.
class UploadReceiver {
 public:
  struct Arrival {
    uint32_t index;
    size_t length;
    int64_t stamp_us;
    uint32_t client;
    bool whole;
  };
  explicit UploadReceiver(ScriptedUdp* udp) : udp_(udp) {
    int big = 32 << 20;
    if (setsockopt(udp->fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big)) != 0)
      setsockopt(udp->fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    int on = 1;
    setsockopt(udp->fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on));
    setsockopt(udp->fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof(on));
    thread_ = std::thread([this] { Run(); });
  }
  ~UploadReceiver() { Stop(); }
  // Once the sender is done: waits for the reader to empty the socket, then
  // sends a marker to it (its drop count is then the final one) and ends the
  // reading once everything before it was read. A marker sent into a full
  // socket would be dropped and counted with the datagrams.
  void Stop() {
    if (!thread_.joinable()) return;
    for (int i = 0; i < 1000 && !stopped_.load(); ++i) {
      int queued = 0;
      if (ioctl(udp_->fd, SIOCINQ, &queued) != 0 || queued == 0) break;
      TSSleep(10);
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to = udp_->To("127.0.0.1");
    const char marker = 'M';
    for (int i = 0; i < 100 && !stopped_.load(); ++i) {
      sendto(fd, &marker, 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
      TSSleep(50);
    }
    close(fd);
    stopped_.store(true);
    thread_.join();
  }
  std::vector<Arrival> arrivals;  // read after Stop
  uint32_t dropped = 0;

 private:
  void Run() {
    constexpr int kBatch = 64, kSlot = 4096;
    std::vector<uint8_t> buffers(static_cast<size_t>(kBatch) * kSlot);
    iovec io[kBatch];
    mmsghdr m[kBatch];
    alignas(
        cmsghdr) char control[kBatch][CMSG_SPACE(sizeof(timespec)) + CMSG_SPACE(sizeof(uint32_t))];
    while (!stopped_.load()) {
      pollfd p = {udp_->fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      memset(m, 0, sizeof(m));
      for (int i = 0; i < kBatch; ++i) {
        io[i] = {buffers.data() + static_cast<size_t>(i) * kSlot, kSlot};
        m[i].msg_hdr.msg_iov = &io[i];
        m[i].msg_hdr.msg_iovlen = 1;
        m[i].msg_hdr.msg_control = control[i];
        m[i].msg_hdr.msg_controllen = sizeof(control[i]);
      }
      const int got = recvmmsg(udp_->fd, m, kBatch, MSG_DONTWAIT, nullptr);
      for (int i = 0; i < got; ++i) {
        const auto* d = static_cast<const uint8_t*>(io[i].iov_base);
        const size_t n = m[i].msg_len;
        Arrival a{0, n, 0, 0, false};
        for (cmsghdr* c = CMSG_FIRSTHDR(&m[i].msg_hdr); c != nullptr;
             c = CMSG_NXTHDR(&m[i].msg_hdr, c)) {
          if (c->cmsg_level != SOL_SOCKET) continue;
          if (c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec ts;
            memcpy(&ts, CMSG_DATA(c), sizeof(ts));
            a.stamp_us = static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
          } else if (c->cmsg_type == SO_RXQ_OVFL) {
            memcpy(&dropped, CMSG_DATA(c), sizeof(dropped));
          }
        }
        if (n == 1 && d[0] == 'M') {
          stopped_.store(true);
          break;
        }
        wire::ClientPacketHeader h;
        if ((m[i].msg_hdr.msg_flags & MSG_TRUNC) == 0 && wire::DecodeClientHeader(d, n, &h)) {
          a.index = h.index;
          a.client = h.clientId;
          a.whole = h.type == wire::EPacket_ClientData && h.length == n;
          for (size_t k = wire::kClientHeaderSize; k < n && a.whole; ++k)
            a.whole = d[k] == wire::kFiller;
        }
        arrivals.push_back(a);
      }
    }
  }
  ScriptedUdp* udp_;
  std::atomic<bool> stopped_{false};
  std::thread thread_;
};

// At rates where the sender sleeps between datagrams and where it finds
// several due at once (those leave together, in one send where the kernel
// cuts them): every datagram the server gets is whole, in order, and none
// reached it before its time (the test's start before the sender's, plus
// the datagram's place in the schedule); what did not arrive is what the
// kernel says it dropped.
TEST(UdpKindsTest, UploadDatagramsLeaveWholeInOrderAndNoneBeforeItsTime) {
  struct Case {
    int64_t bits_per_s;
    int packetsize;
  } cases[] = {{100000000, 1000}, {1000000000, 1400}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits_per_s);
    g_seen.Reset();
    varno_testing::LoopbackListener peer;
    ScriptedUdp udp(peer.port());
    UploadReceiver receiver(&udp);
    auto test = std::make_unique<kinds::UdpUploadTest>();
    test->SetCallbacks(0, OnEvent, OnProgress, nullptr);
    engine::TestParams p = Params(peer.port(), 1);
    p.time = p.time2 = 1;
    p.packetsize = c.packetsize;
    p.rate = c.bits_per_s / 8;
    engine::TestParams schedule;
    ASSERT_TRUE(kinds::ConfigureUdpTest("UDPUP", 1, p, &schedule));
    ASSERT_EQ(test->InitConfig(p), 0);
    const int64_t start_us = getTimeUS();  // before the sender's start
    ASSERT_EQ(test->DoTest(), 0);
    int fd;
    const uint32_t id = AcceptHello(&peer, &fd);
    ASSERT_NE(id, 0u);
    std::vector<uint8_t> body;
    wire::ClientPacketHeader end;
    ASSERT_TRUE(varno_testing::ReadFrame(fd, &body, 30000));
    ASSERT_TRUE(wire::DecodeClientHeader(body.data(), body.size(), &end));
    ASSERT_EQ(end.type, wire::EPacket_ClientUploadEnd);
    receiver.Stop();
    EXPECT_EQ(test->Finish(), 0);
    test.reset();
    close(fd);

    // The datagrams sent are those numbered 1 to the upload end's index.
    // The emulator passes neither the kernel's stamps nor its drop count:
    // there what did not arrive is not known.
    ASSERT_FALSE(receiver.arrivals.empty());
    const bool kernel_figures =
        std::any_of(receiver.arrivals.begin(), receiver.arrivals.end(),
                    [](const UploadReceiver::Arrival& a) { return a.stamp_us != 0; });
    if (kernel_figures) {
      EXPECT_EQ(receiver.arrivals.size() + receiver.dropped, end.index);
    } else {
      EXPECT_LE(receiver.arrivals.size(), end.index);
    }
    uint32_t previous = 0;
    int early = 0, out_of_order = 0, broken = 0;
    for (const auto& a : receiver.arrivals) {
      if (!a.whole || a.client != id || a.length != static_cast<size_t>(c.packetsize)) ++broken;
      if (a.index <= previous || a.index > end.index) ++out_of_order;
      previous = a.index;
      // Without a kernel stamp (the emulator passes none) the time is not known.
      if (a.stamp_us != 0 && a.stamp_us < start_us + kinds::DatagramDueUs(schedule, a.index)) {
        if (early == 0) {
          ADD_FAILURE() << "datagram " << a.index << " arrived "
                        << start_us + kinds::DatagramDueUs(schedule, a.index) - a.stamp_us
                        << " us before its time";
        }
        ++early;
      }
    }
    EXPECT_EQ(broken, 0);
    EXPECT_EQ(out_of_order, 0);
    EXPECT_EQ(early, 0);
    if (kernel_figures && receiver.dropped == 0) {
      EXPECT_EQ(receiver.arrivals.back().index, end.index);
    }
  }
}

TEST(UdpKindsTest, DeliveredDataEndsAtTheLastReceive) {
  const int64_t last_us = 1700000000123456;
  struct Case {
    const void* data;
    uint64_t now_ms;
    uint64_t expected;
  } cases[] = {
      {&last_us, 1700000000200, 1700000000123},  // delivered 77 ms after the last datagram
      {&last_us, 1700000000100, 1700000000100},  // a receive time past now: now
      {nullptr, 1700000000200, 1700000000200},   // no receive time: now
  };
  for (const Case& c : cases) EXPECT_EQ(kinds::DeliveryDataTimeMs(c.data, c.now_ms), c.expected);
  const int64_t zero = 0;
  EXPECT_EQ(kinds::DeliveryDataTimeMs(&zero, 5000), 5000u);
}

// A data datagram of the server's UDP download: `seq`, sent at `send_us`.
std::vector<uint8_t> StreamDatagram(uint32_t id, uint32_t seq, int64_t send_us, size_t size = 100) {
  std::vector<uint8_t> d(size, wire::kFiller);
  wire::ServerPacketHeader h;
  h.messageId = id;
  h.sequence = seq;
  h.sendSec = static_cast<uint32_t>(send_us / 1000000);
  h.sendUsec = static_cast<uint32_t>(send_us % 1000000);
  if (size >= wire::kServerHeaderSize) wire::EncodeServerHeader(h, d.data());
  return d;
}

TEST(UdpKindsTest, StreamLossByExpectedLessReceived) {
  const uint32_t id = 77;
  struct Case {
    const char* name;
    std::vector<uint32_t> before;  // before the span begins
    std::vector<uint32_t> inSpan;
    uint32_t packets, lost;
  } cases[] = {
      {"gaps", {}, {1, 2, 3, 5, 6, 9, 10}, 10, 3},
      {"a late datagram fills its gap", {}, {1, 2, 4, 3, 5}, 5, 0},
      {"duplicates are no negative loss", {}, {1, 2, 2, 3}, 3, 0},
      {"the span expects what follows the highest number before it", {1, 2, 3, 4, 5}, {7, 8}, 3, 1},
      {"a datagram of before the span counts for none", {1, 2, 3, 5}, {4, 6, 8}, 3, 1},
      {"nothing in the span", {1, 2}, {}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kinds::StreamQuality q(id);
    int64_t t = 1700000000000000;
    for (uint32_t seq : c.before) {
      auto d = StreamDatagram(id, seq, t);
      q.Add(d.data(), d.size(), t + 1000);
    }
    q.StartSpan();
    for (uint32_t seq : c.inSpan) {
      auto d = StreamDatagram(id, seq, t);
      q.Add(d.data(), d.size(), t + 1000);
    }
    wire::QosRecord r;
    q.Fill(&r);
    EXPECT_EQ(r.interval.packets, c.packets);
    EXPECT_EQ(r.interval.lost, c.lost);
    EXPECT_EQ(r.total.packets, c.packets);
    EXPECT_EQ(r.total.lost, c.lost);
  }
}

TEST(UdpKindsTest, StreamJitterIntervalsAndIgnoredDatagrams) {
  const uint32_t id = 77;
  kinds::StreamQuality q(id);
  const int64_t t = 1700000000000000;
  q.StartSpan();
  // Not this stream's: another client id, a datagram without a whole
  // header, number 0 (a header the server did not fill).
  for (const auto& d :
       {StreamDatagram(id + 1, 1, t), StreamDatagram(id, 1, t, 39), StreamDatagram(id, 0, t)})
    q.Add(d.data(), d.size(), t + 1000);
  EXPECT_FALSE(q.stamped());
  // Transits 20, 25, 22 ms: changes 5 and 3, mean 4.
  const int64_t transit_ms[] = {20, 25, 22};
  for (uint32_t i = 0; i < 3; ++i) {
    auto d = StreamDatagram(id, i + 1, t + i * 1000);
    q.Add(d.data(), d.size(), t + i * 1000 + transit_ms[i] * 1000);
  }
  EXPECT_TRUE(q.stamped());
  wire::QosRecord first;
  q.Fill(&first);
  EXPECT_EQ(first.interval.jitter, 4);
  EXPECT_EQ(first.interval.packets, 3u);
  // Next interval: 22 -> 23.4 -> 25 ms: changes 1.4 and 1.6, mean 1.5,
  // rounded to 2 (the field carries whole ms); number 5 is missing.
  q.Add(StreamDatagram(id, 4, t).data(), 100, t + 23400);
  q.Add(StreamDatagram(id, 6, t).data(), 100, t + 25000);
  wire::QosRecord second;
  q.Fill(&second);
  EXPECT_EQ(second.interval.jitter, 2);
  EXPECT_EQ(second.interval.packets, 3u);
  EXPECT_EQ(second.interval.lost, 1u);
  // The total over both intervals: changes 5, 3, 1.4, 1.6 (mean 2.75).
  EXPECT_EQ(second.total.jitter, 3);
  EXPECT_EQ(second.total.packets, 6u);
  EXPECT_EQ(second.total.lost, 1u);
}

// A record's figures end at the collection (Take), not when the record is
// filled: a datagram that comes between the two belongs to the next record,
// and two collections before one fill (the clock retries a slow one) add up.
TEST(UdpKindsTest, StreamFiguresEndAtTheTake) {
  const uint32_t id = 78;
  kinds::StreamQuality q(id);
  const int64_t t = 1700000000000000;
  auto add = [&](uint32_t seq) {
    auto d = StreamDatagram(id, seq, t);
    q.Add(d.data(), d.size(), t + 1000);
  };
  q.StartSpan();
  add(1);
  add(2);
  q.Take();
  add(4);  // after the take: number 3 is missing from the next record
  wire::QosRecord first;
  q.Fill(&first);
  EXPECT_EQ(first.interval.packets, 2u);
  EXPECT_EQ(first.interval.lost, 0u);
  EXPECT_EQ(first.total.packets, 2u);
  q.Take();
  add(5);
  q.Take();
  add(6);
  wire::QosRecord second;
  q.Fill(&second);
  EXPECT_EQ(second.interval.packets, 3u);  // 3, 4 and 5 expected
  EXPECT_EQ(second.interval.lost, 1u);
  EXPECT_EQ(second.total.packets, 5u);
  EXPECT_EQ(second.total.lost, 1u);
  // No take since: Fill closes the interval itself.
  wire::QosRecord third;
  q.Fill(&third);
  EXPECT_EQ(third.interval.packets, 1u);
  EXPECT_EQ(third.total.packets, 6u);
}

TEST(UdpKindsTest, DownloadAgainstAScriptedServer) {
  g_seen.Reset();
  varno_testing::LoopbackListener peer;
  ScriptedUdp udp(peer.port());
  auto test = std::make_unique<kinds::UdpDownloadTest>();
  test->SetCallbacks(0, OnEvent, OnProgress, nullptr);
  engine::TestParams p = Params(peer.port(), 0);
  p.time = p.time2 = 30;  // the finish command ends it
  p.packetsize = 20;      // response datagrams stay 72 bytes
  ASSERT_EQ(test->InitConfig(p), 0);
  ASSERT_EQ(test->DoTest(), 0);
  int fd;
  uint32_t id = AcceptHello(&peer, &fd);
  ASSERT_NE(id, 0u);
  // Response datagrams numbered from 1, 72 bytes with length 32, until the
  // start command.
  for (uint32_t expected = 1; expected <= 3; ++expected) {
    std::vector<uint8_t> d = udp.Receive(5000);
    ASSERT_EQ(d.size(), wire::kResponseDatagramSize);
    wire::ClientPacketHeader h;
    ASSERT_TRUE(wire::DecodeClientHeader(d.data(), d.size(), &h));
    EXPECT_EQ(h.clientId, id);
    EXPECT_EQ(h.type, wire::EPacket_ClientResponse);
    EXPECT_EQ(h.length, wire::kClientHeaderSize);
    EXPECT_EQ(h.index, expected);
    EXPECT_EQ(d.back(), wire::kFiller);
  }
  SendPacket(fd, ServerPacket(id, wire::EPacket_ServerStart, 0));
  TSSleep(100);
  while (!udp.Receive(0).empty()) {
  }
  EXPECT_TRUE(udp.Receive(300).empty());  // no more responses
  // Datagrams of any length and content are counted, never parsed.
  std::mt19937 rng(3);
  sockaddr_in to = udp.To("127.0.0.3");
  int64_t start = getTimeMs();
  while (getTimeMs() - start < 2500) {
    std::vector<uint8_t> d(rng() % 3 == 0 ? rng() % 65508 : rng() % 80);
    for (auto& b : d) b = static_cast<uint8_t>(rng());
    sendto(udp.fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    TSSleep(2);
  }
  ASSERT_TRUE(WaitFor([] { return g_seen.progress >= 1; }));
  SendPacket(fd, ServerPacket(id, wire::EPacket_ServerFinish, 0));
  ASSERT_TRUE(WaitFor([] { return g_seen.finals == 1; }));
  SendPacket(fd, ServerPacket(id, wire::EPacket_ServerFinish, 0));  // rejected: finished
  TSSleep(300);
  {
    std::lock_guard<std::mutex> lock(g_seen.mutex);
    EXPECT_EQ(g_seen.finals, 1);
    EXPECT_EQ(g_seen.stops, 0);
    EXPECT_GT(g_seen.last.total.bytes, 0u);
    EXPECT_EQ(g_seen.last.type, 0u);
  }
  FeedEveryLength(test.get(), id, 0, true);  // all rejected now: the test has ended
  EXPECT_EQ(test->Finish(), 0);
  test.reset();
  close(fd);
}

}  // namespace
