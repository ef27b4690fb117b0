// Every figure right, every second: the tests that count their own bytes
// run in process against loopback peers that log every byte they move with
// its time. Each progress record and the final one must match what the peer
// moved over exactly that record's span within 1.5 %, and the intervals
// must add up to the final total exactly. The truth is the peer's own count
// over the engine's span, so a peer or engine thread delayed by load moves
// bytes between seconds on both sides alike and the bound does not depend
// on scheduling.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/ts_clock.h"
#include "engine/kinds/multi_tcp_download.h"
#include "engine/kinds/tcp_download.h"
#include "engine/kinds/tcp_upload.h"
#include "engine/kinds/udp_download.h"
#include "engine/kinds/udp_upload.h"
#include "engine/records/params.h"
#include "engine/testing/e2e_support.h"
#include "engine/testing/paced_peer.h"
#include "testing/free_port.h"
#include "testing/time_scale.h"

namespace {

using varno_testing::ByteLog;

struct Seen {
  std::mutex mutex;
  std::vector<wire::QosRecord> lines;
  bool hasFinal = false;
  wire::QosRecord final;
  std::atomic<bool> ended{false};
} g_seen;

void OnEvent(int user, int code, void* data) {
  if (code == 103) {
    std::lock_guard<std::mutex> lock(g_seen.mutex);
    wire::DecodeQosRecord(static_cast<const uint8_t*>(data), wire::kQosRecordSize, &g_seen.final);
    g_seen.hasFinal = true;
  }
  if (code == 103 || code == 104 || code == 105) g_seen.ended.store(true);
}

void OnProgress(int user, wire::QosRecord record) {
  std::lock_guard<std::mutex> lock(g_seen.mutex);
  if (!g_seen.hasFinal) g_seen.lines.push_back(record);
}

void ResetSeen() {
  std::lock_guard<std::mutex> lock(g_seen.mutex);
  g_seen.lines.clear();
  g_seen.hasFinal = false;
  g_seen.ended.store(false);
}

// Sends `bits_per_second` of datagrams from 127.0.0.3 to 127.0.0.1:port:
// another source than the server, aimed at the engine's data port.
class ForeignFlood {
 public:
  ForeignFlood(int port, int64_t bits_per_second) {
    thread_ = std::thread([this, port, bits_per_second] {
      int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in from{}, to{};
      from.sin_family = to.sin_family = AF_INET;
      inet_pton(AF_INET, "127.0.0.3", &from.sin_addr);
      EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)), 0);
      inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
      to.sin_port = htons(static_cast<uint16_t>(port));
      std::vector<uint8_t> datagram(1250, 0x31);
      const int64_t per_ms = bits_per_second / 8 / 1250 / 1000;
      while (!stop_.load()) {
        for (int64_t i = 0; i < per_ms; ++i)
          sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
                 sizeof(to));
        usleep(1000);
      }
      close(fd);
    });
  }
  ~ForeignFlood() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

engine::TestParams Params(const char* address, int port, int protocal, int type, int conns) {
  engine::TestParams p;
  strcpy(p.server, address);
  p.port = p.port2 = port;
  p.time = p.time2 = 5;
  p.nodataflowtimeout = 10;
  p.protocal = protocal;
  p.type = type;
  p.threadcount = conns;
  p.packetsize = protocal == 1 ? 16000 : 1250;
  p.rate = 2500000;
  p.sendInterval = 500;
  return p;
}

// One case: the peers (kept alive for the run), whose logs together are
// the truth, and how the test under measure is made. With `lower` logs the
// truth at an instant lies between them and `logs` (see PacedTcpSource).
// A case whose peer is varno-server reads its truth from the server's
// summary instead: `finish` (after the run) ends the server and fills
// `served`, its connections with what each received by every instant.
struct Scene {
  std::vector<std::shared_ptr<void>> keep;
  std::vector<const ByteLog*> logs;
  std::vector<const ByteLog*> lower;
  std::vector<engine::TestParams> records;
  std::function<std::unique_ptr<engine::TestBase>()> single;  // else multi download
  std::function<void()> finish;
  std::shared_ptr<std::vector<varno_testing::ServerConnection>> served;
  int64_t pacedBitsPerSecond = 0;  // the engine sends at this rate (0: not paced)
};

int64_t AtUs(const std::vector<const ByteLog*>& logs, int64_t us) {
  uint64_t sum = 0;
  for (const ByteLog* l : logs) sum += l->AtUs(us);
  return static_cast<int64_t>(sum);
}

// The peer's count over [from_ms, to_ms], as a range when it brackets it.
struct Truth {
  int64_t low, high;
};
// varno-server's samples of its byte counters, every 5 ms.
constexpr int kServerSampleMs = 5;

// What the server had received by `ms`: linear between its samples, or,
// where its sampler ran late (a gap of several periods: a burst of a
// paced sender catching up may lie inside it), anything between the two
// samples around `ms`.
Truth ServedBy(const Scene& s, int64_t ms) {
  double low = 0, high = 0;
  for (const varno_testing::ServerConnection& c : *s.served) {
    const double at = c.At(ms, 2);
    low += at;
    high += at;
    for (size_t i = 1; i < c.samples.size(); ++i) {
      const auto& a = c.samples[i - 1];
      const auto& b = c.samples[i];
      if (a[0] <= ms && ms <= b[0] && b[0] - a[0] > 3 * kServerSampleMs) {
        low += static_cast<double>(a[2]) - at;
        high += static_cast<double>(b[2]) - at;
        break;
      }
    }
  }
  return {static_cast<int64_t>(std::floor(low)), static_cast<int64_t>(std::ceil(high))};
}

Truth TruthOver(const Scene& s, int64_t from_ms, int64_t to_ms) {
  if (s.served) {
    const Truth from = ServedBy(s, from_ms), to = ServedBy(s, to_ms);
    return {to.low - from.high, to.high - from.low};
  }
  // A stamp is a whole millisecond: the engine read its counters somewhere
  // inside it, so each end of the span is bracketed by its millisecond's
  // first and last microsecond. At a steady rate that is a millisecond's
  // bytes, but a paced peer that ran late sends what it owes at once: a
  // burst of tens of ms can fall inside the stamp's millisecond after the
  // read (cut at the middle of it, such a burst put a line 2.6 % under its
  // truth on 2 busy cores).
  const auto& lower = s.lower.empty() ? s.logs : s.lower;
  const int64_t from_us = from_ms * 1000, to_us = to_ms * 1000;
  return {AtUs(lower, to_us) - AtUs(s.logs, from_us + 999),
          AtUs(s.logs, to_us + 999) - AtUs(lower, from_us)};
}

// How far `measured` lies outside the truth, in % of the truth.
double ErrorPercent(uint64_t measured, const Truth& t) {
  const double m = static_cast<double>(measured);
  if (t.high <= 0) return 100.0;
  if (m > t.high) return (m - t.high) * 100.0 / t.high;
  if (m < t.low) return (m - t.low) * 100.0 / std::max<int64_t>(t.low, 1);
  return 0.0;
}

Scene TcpDownload(int conns, int64_t rate) {
  Scene s;
  auto source = std::make_shared<varno_testing::PacedTcpSource>(rate / conns);
  s.logs.push_back(&source->log());
  s.lower.push_back(&source->acked());
  s.records.push_back(Params("127.0.0.1", source->port(), 1, 0, conns));
  s.keep.push_back(source);
  s.single = [] { return std::make_unique<kinds::TcpDownloadTest>(); };
  return s;
}

Scene TcpUpload(int conns) {
  Scene s;
  auto sink = std::make_shared<varno_testing::TcpSink>(varno_testing::TcpSink::Mode::kRead);
  s.logs.push_back(&sink->log());
  s.records.push_back(Params("127.0.0.1", sink->port(), 1, 1, conns));
  s.keep.push_back(sink);
  s.single = [] { return std::make_unique<kinds::TcpUploadTest>(); };
  return s;
}

Scene UdpDownload(int64_t rate, int64_t flood) {
  Scene s;
  auto source = std::make_shared<varno_testing::PacedUdpSource>(rate, 1250);
  s.logs.push_back(&source->log());
  engine::TestParams p = Params("127.0.0.2", source->port(), 0, 0, 1);
  p.port2 = varno_testing::FreeUdpPort();
  p.rate = rate / 8;
  s.records.push_back(p);
  s.keep.push_back(source);
  if (flood > 0) s.keep.push_back(std::make_shared<ForeignFlood>(p.port2, flood));
  s.single = [] { return std::make_unique<kinds::UdpDownloadTest>(); };
  return s;
}

// UDP upload: the engine sends paced datagrams and forwards the server's
// own records, so the truth is what varno-server received over each
// record's span, read from its byte counter (sampled every few ms on a
// thread of its own, apart from the records it sends; see ServedBy), and
// the paced rate for the total.
Scene UdpUpload(int64_t rate) {
  Scene s;
  auto server = std::make_shared<varno_testing::ServerProcess>(
      SERVER_PATH, "127.0.0.2",
      std::vector<std::string>{"--sample-ms", std::to_string(kServerSampleMs)});
  engine::TestParams p = Params("127.0.0.2", server->port, 0, 1, 1);
  p.rate = rate / 8;
  s.records.push_back(p);
  s.pacedBitsPerSecond = rate;
  s.keep.push_back(server);
  auto served = std::make_shared<std::vector<varno_testing::ServerConnection>>();
  s.served = served;
  s.finish = [server, served] { *served = server->Finish(); };
  s.single = [] { return std::make_unique<kinds::UdpUploadTest>(); };
  return s;
}

Scene MultiDownload(int servers, int64_t rate) {
  Scene s;
  for (int i = 0; i < servers; ++i) {
    auto source = std::make_shared<varno_testing::PacedTcpSource>(rate);
    s.logs.push_back(&source->log());
    s.lower.push_back(&source->acked());
    s.records.push_back(Params("127.0.0.1", source->port(), 1, 0, 1));
    s.keep.push_back(source);
  }
  return s;
}

// Runs the case's test until its end event (or a generous limit).
void RunToEnd(const Scene& s) {
  ResetSeen();
  const int64_t limit_ms = (s.records[0].time2 + s.records[0].nodataflowtimeout + 30) * 1000;
  const int64_t start = getTimeMs();
  auto wait = [&] {
    while (!g_seen.ended.load() && getTimeMs() - start < limit_ms) TSSleep(50);
  };
  if (s.single) {
    std::unique_ptr<engine::TestBase> test = s.single();
    test->SetCallbacks(0, OnEvent, OnProgress, nullptr);
    ASSERT_NE(test->InitConfig(s.records[0]), -1);
    ASSERT_NE(test->DoTest(), -1);
    wait();
    test->Finish();
    if (s.finish) s.finish();
  } else {
    kinds::MultiTcpDownloadTest test;
    test.SetCallbacks(0, OnEvent, OnProgress, nullptr);
    ASSERT_EQ(test.InitConfig(s.records), 1);
    ASSERT_EQ(test.DoTest(), 1);
    wait();
    test.Finish();
  }
}

TEST(AccuracyTest, EveryLineMatchesWhatThePeerMovedOverItsSpan) {
  struct Case {
    const char* name;
    std::function<Scene()> setup;
  };
  const Case cases[] = {
      {"tcp download, 1 connection, 20 Mbit/s", [] { return TcpDownload(1, 20000000); }},
      {"tcp download, 4 connections, 40 Mbit/s", [] { return TcpDownload(4, 40000000); }},
      {"tcp upload, 1 connection", [] { return TcpUpload(1); }},
      {"tcp upload, 4 connections", [] { return TcpUpload(4); }},
      {"udp download, 20 Mbit/s", [] { return UdpDownload(20000000, 0); }},
      {"udp download, 8 Mbit/s beside a 32 Mbit/s foreign flood",
       [] { return UdpDownload(8000000, 32000000); }},
      {"multi download, 3 servers of 10 Mbit/s", [] { return MultiDownload(3, 10000000); }},
      {"udp upload, 20 Mbit/s", [] { return UdpUpload(20000000); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene s = c.setup();
    RunToEnd(s);
    std::lock_guard<std::mutex> lock(g_seen.mutex);
    ASSERT_TRUE(g_seen.hasFinal);
    const int time = s.records[0].time2;
    EXPECT_GE(g_seen.lines.size(), static_cast<size_t>(time - 1));
    uint64_t bytes = 0, ms = 0;
    double worst = 0, widest = 0;  // widest: of the truth's range, %
    std::vector<wire::QosRecord> all = g_seen.lines;
    all.push_back(g_seen.final);
    for (const wire::QosRecord& r : all) {
      bytes += r.interval.bytes;
      ms += r.interval.durationMs;
      if (r.interval.durationMs < 500) continue;  // a final interval of a few ms
      // The server stamps its records and samples its counters on two
      // threads; in a sanitizer build on a busy machine either may run tens
      // of ms late (one line came 1.76 % off on 2 cores beside a hog), so
      // there its records are checked by their sum and final only.
      if (s.served && varno_testing::kBuildFactor > 1.0) continue;
      const int64_t end = static_cast<int64_t>(r.reportTime);
      Truth truth = TruthOver(s, end - r.interval.durationMs, end);
      double error = ErrorPercent(r.interval.bytes, truth);
      EXPECT_LE(std::fabs(error), 1.5)
          << "line at " << end << ": " << r.interval.bytes << " for " << truth.low << " .. "
          << truth.high << " over " << r.interval.durationMs << " ms";
      worst = std::max(worst, std::fabs(error));
      widest =
          std::max(widest, (truth.high - truth.low) * 100.0 / std::max<int64_t>(truth.high, 1));
    }
    const wire::QosRecord& f = g_seen.final;
    EXPECT_EQ(bytes, f.total.bytes);
    EXPECT_EQ(ms, f.total.durationMs);
    EXPECT_GE(f.total.durationMs, static_cast<uint32_t>(time * 1000 - 100));
    const int64_t end = static_cast<int64_t>(f.reportTime);
    Truth truth = TruthOver(s, end - f.total.durationMs, end);
    double final_error = ErrorPercent(f.total.bytes, truth);
    EXPECT_LE(std::fabs(final_error), 1.5);
    if (s.pacedBitsPerSecond > 0) {
      // Nothing is lost on loopback: the total is what the pacing sends in
      // the test's time (the server's span starts with the hello, which may
      // reach it a little after the sender started).
      const double paced = s.pacedBitsPerSecond / 8.0 * time;
      EXPECT_NEAR(static_cast<double>(f.total.bytes), paced, 0.015 * paced);
    }
    printf(
        "%-58s lines %zu  worst line %+.3f %% (truth range %.2f %%)  final %+.3f %%  "
        "%.2f Mbit/s over %u ms\n",
        c.name, g_seen.lines.size(), worst, widest, final_error,
        static_cast<double>(f.total.bytes) * 8.0 / f.total.durationMs / 1000.0, f.total.durationMs);
  }
}

// An upload counts what the peer acknowledged: a peer that reads nothing
// or resets every connection takes next to nothing, whatever the senders
// put into their socket buffers (1 MB per connection, again after every
// stall reconnect).
TEST(AccuracyTest, UploadToAPeerThatTakesNothingCountsNextToNothing) {
  using Mode = varno_testing::TcpSink::Mode;
  const struct {
    const char* name;
    Mode mode;
  } cases[] = {{"never reads", Mode::kNeverRead},
               {"resets after the hello", Mode::kResetAfterHello}};
  // The peer's receive window: what it can acknowledge per connection
  // without reading (the kernel doubles the buffer asked for).
  const int window = 65536;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<varno_testing::TcpSink>(c.mode, window);
    Scene s;
    s.records.push_back(Params("127.0.0.1", sink->port(), 1, 1, 2));
    s.records[0].time = s.records[0].time2 = 6;
    s.records[0].nodataflowtimeout = 8;
    s.records[0].packetsize = 128000;
    s.single = [] { return std::make_unique<kinds::TcpUploadTest>(); };
    RunToEnd(s);
    std::lock_guard<std::mutex> lock(g_seen.mutex);
    uint64_t counted = 0;
    for (const wire::QosRecord& r : g_seen.lines) counted += r.interval.bytes;
    if (g_seen.hasFinal) counted = g_seen.final.total.bytes;
    const uint64_t bound = static_cast<uint64_t>(sink->accepted()) * 2 * 2 * window;
    EXPECT_LE(counted, bound) << sink->accepted() << " connections";
    printf("upload to a peer that %s: %llu bytes counted over %d connections\n", c.name,
           static_cast<unsigned long long>(counted), sink->accepted());
  }
}

}  // namespace
