// The pulse test's parts without a network: the analysis of scripted
// datagram sequences, the configuration, the receive queue, the upload
// pulse plan and messages, and the control handler's checks.
#include "engine/kinds/pulse_analysis.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "engine/base/coding.h"
#include "engine/config/pulse_config.h"
#include "engine/kinds/pulse_bandwidth.h"
#include "engine/kinds/pulse_queue.h"
#include "engine/kinds/pulse_upload.h"
#include "engine/records/wire.h"
#include "platform/testing/temp_storage_dir.h"

namespace kinds {
namespace {

constexpr uint32_t kId = 4242;
constexpr int64_t kBaseUs = 1700000000000000;  // receive clock, us

// One scripted server datagram.
struct Dgram {
  uint32_t command;
  uint32_t window;
  uint32_t seq;
  int64_t sendMs;  // relative to kBaseUs
  int64_t recvMs;
  size_t length;
};

std::vector<uint8_t> Encode(const Dgram& d, uint32_t id = kId) {
  std::vector<uint8_t> bytes(std::max<size_t>(d.length, 1), wire::kFiller);
  bytes.resize(d.length);
  if (d.length < wire::kServerHeaderSize) return bytes;
  wire::ServerPacketHeader h;
  h.messageId = id;
  h.indexSec = d.window;
  h.sequence = d.seq;
  const int64_t send_us = kBaseUs + d.sendMs * 1000;
  h.sendSec = static_cast<uint32_t>(send_us / 1000000);
  h.sendUsec = static_cast<uint32_t>(send_us % 1000000);
  h.command = d.command;
  wire::EncodeServerHeader(h, bytes.data());
  return bytes;
}

struct Outcome {
  std::vector<wire::QosRecord> reports;
  int firsts = 0;
  bool timeUp = false;
};

Outcome Feed(PulseAnalyzer& a, const std::vector<Dgram>& script, uint32_t id = kId) {
  Outcome run;
  for (const Dgram& d : script) {
    std::vector<uint8_t> bytes = Encode(d, id);
    PulseAnalyzer::Step s = a.Analyse(bytes.data(), std::min(bytes.size(), kPulseHeadBytes),
                                      bytes.size(), kBaseUs + d.recvMs * 1000);
    if (s.first) ++run.firsts;
    if (s.report) run.reports.push_back(s.record);
    run.timeUp = run.timeUp || s.timeUp;
  }
  return run;
}

PulseAnalyzer::Config Config(int time_s = 10) {
  PulseAnalyzer::Config c;
  c.clientId = kId;
  c.packetsize = 1250;
  c.reportUnits = 10;
  c.timeSeconds = time_s;
  return c;
}

constexpr uint32_t kStart = wire::EPacket_PulseStart;
constexpr uint32_t kData = wire::EPacket_PulseData;
constexpr uint32_t kEnd = wire::EPacket_PulseEnd;

TEST(PulseAnalysisTest, LossCountsGapsOnly) {
  struct Case {
    std::vector<uint32_t> seqs;
    uint32_t lost;
    uint32_t packets;  // the highest number seen
  } cases[] = {
      {{5, 9}, 4 + 3, 9},  // 1-4 before the first, then 6, 7, 8
      {{1, 2, 3}, 0, 3},    {{1, 5, 6}, 3, 6},
      {{1, 2, 9, 4}, 6, 9},  // a late lower number counts nothing...
      {{1, 5, 3, 6}, 3, 6},  // ...and the next in order is no new gap
      {{1, 1, 2}, 0, 2},     // a duplicate
  };
  for (const Case& c : cases) {
    PulseAnalyzer a(Config());
    a.Begin(kBaseUs / 1000);
    std::vector<Dgram> script;
    int64_t t = 0;
    for (uint32_t s : c.seqs) script.push_back({kData, 1, s, t, t + 1, 1250}), t += 1;
    script.push_back({kEnd, 1, 0, t, t + 100, 40});
    Outcome run = Feed(a, script);
    ASSERT_EQ(run.reports.size(), 0u);  // 60 ms or shorter: not reported
    wire::QosRecord r = a.Snapshot();
    EXPECT_EQ(r.total.lost, c.lost) << c.seqs.size();
    EXPECT_EQ(r.total.packets, c.packets);
  }
}

TEST(PulseAnalysisTest, DelayAndJitterOfAWindow) {
  PulseAnalyzer a(Config());
  a.Begin(kBaseUs / 1000);
  // Delays 20, 25, 22 ms: jitter |25-20| + |22-25| = 8 over 2 samples.
  Outcome run = Feed(a, {{kStart, 1, 0, 0, 0, 40},
                         {kData, 1, 1, 0, 20, 1250},
                         {kData, 1, 2, 30, 55, 1250},
                         {kData, 1, 3, 60, 82, 1250},
                         {kEnd, 1, 0, 60, 90, 40}});
  ASSERT_EQ(run.reports.size(), 1u);  // 62 ms > 50 ms
  const wire::QosRecord& r = run.reports[0];
  EXPECT_EQ(r.type, 0u);
  EXPECT_EQ(r.interval.jitter, 4);  // 8 / 2
  EXPECT_EQ(r.interval.delay, (20 + 25 + 22) / 3);
  EXPECT_EQ(r.interval.bytes, 3u * 1250);  // start and end datagrams count nothing
  EXPECT_EQ(r.interval.durationMs, 62u);   // receive span 20..82 beats send span 0..60
  EXPECT_EQ(r.reportTime, static_cast<uint64_t>(kBaseUs / 1000 + 82));
  EXPECT_EQ(r.interval.packets, 3u);
  EXPECT_EQ(r.total.durationMs, 62u);
  EXPECT_EQ(r.packetsize, 1250u);
  EXPECT_EQ(run.firsts, 1);
}

TEST(PulseAnalysisTest, WindowsCloseReportAndAccumulate) {
  PulseAnalyzer a(Config(1));
  a.Begin(kBaseUs / 1000);
  std::vector<Dgram> script;
  // Window 1: 100 ms of send span, closed by its end datagram.
  script.push_back({kStart, 1, 0, 0, 1, 40});
  for (uint32_t k = 0; k <= 10; ++k) script.push_back({kData, 1, k + 1, k * 10, k * 10 + 1, 1000});
  script.push_back({kEnd, 1, 0, 100, 102, 40});
  // Window 2 loses its start and end: the first datagram of window 3
  // closes it. It lasts 40 ms: logged, not reported.
  for (uint32_t k = 0; k <= 4; ++k)
    script.push_back({kData, 2, 12 + k, 1000 + k * 10, 1001 + k * 10, 1000});
  script.push_back({kData, 3, 17, 2000, 2001, 1000});
  // A late datagram of window 2 neither closes window 3 nor opens another.
  script.push_back({kData, 2, 16, 1040, 2002, 1000});
  Outcome run = Feed(a, script);
  ASSERT_EQ(run.reports.size(), 1u);
  EXPECT_EQ(run.reports[0].interval.durationMs, 100u);
  EXPECT_EQ(run.reports[0].interval.bytes, 11000u);
  EXPECT_TRUE(run.timeUp);  // a second after the first datagram
  wire::QosRecord now = a.Snapshot();
  EXPECT_EQ(now.total.bytes, 18000u);
  EXPECT_EQ(now.total.durationMs, 100u + 40u + 1u);  // windows 1, 2 and the open one
  EXPECT_EQ(now.interval.bytes, 2000u);
  EXPECT_EQ(now.total.packets, 17u);
}

TEST(PulseAnalysisTest, ForeignShortAndUnknownDatagramsChangeNothing) {
  PulseAnalyzer a(Config());
  a.Begin(kBaseUs / 1000);
  Outcome run = Feed(a, {{kData, 1, 1, 0, 1, 1250}}, kId + 1);  // another client
  std::vector<uint8_t> good = Encode({kData, 1, 1, 0, 1, 1250});
  // 39 bytes: shorter than the header; nothing read beyond them.
  std::vector<uint8_t> short_one(good.begin(), good.begin() + 39);
  PulseAnalyzer::Step s = a.Analyse(short_one.data(), short_one.size(), short_one.size(), kBaseUs);
  EXPECT_FALSE(s.first);
  // The head claims more bytes than the datagram has: only the datagram counts.
  s = a.Analyse(good.data(), 70, 39, kBaseUs);
  EXPECT_FALSE(s.first);
  Outcome other = Feed(a, {{wire::EPacket_ServerQos, 1, 1, 0, 1, 1250}, {7, 1, 1, 0, 1, 1250}});
  EXPECT_EQ(run.firsts + other.firsts, 0);
  EXPECT_EQ(a.Snapshot().total.bytes, 0u);
  EXPECT_FALSE(a.seenData());
  // A 40-byte data datagram is analysed.
  Outcome ok = Feed(a, {{kData, 1, 1, 0, 1, 40}});
  EXPECT_EQ(ok.firsts, 1);
  EXPECT_EQ(a.Snapshot().total.bytes, 40u);
}

TEST(PulseConfigTest, RatesWindowsAndIntervals) {
  engine::TestParams in;
  in.packetsize = 1250;
  in.type = 0;
  engine::TestParams out;
  struct Case {
    int64_t down, up;
    int64_t downBandwidth;
    int32_t interval, perWindow, upInterval, upPerWindow;
  } cases[] = {
      {0, 0, 12500000, 100, 1000, 0, 0},  // no file: 100 Mbit/s down, no upload data
      {12500000, 2500000, 12500000, 100, 1000, 500, 200},  // LTE 100000 / 20000 kbit/s
      {-5, 1000, 12500000, 100, 1000, 0, 0},               // under one datagram a second up
  };
  for (const Case& c : cases) {
    PulseSettings s = ConfigurePulse(in, c.down, c.up, &out);
    EXPECT_EQ(s.downBandwidth, c.downBandwidth);
    EXPECT_EQ(out.rate, c.downBandwidth);
    EXPECT_EQ(out.sendInterval, c.interval);
    EXPECT_EQ(out.packetsPerWindow, c.perWindow);
    EXPECT_EQ(s.downPacketsPerWindow, c.perWindow);
    EXPECT_EQ(s.sendIntervalUs, c.upInterval);
    EXPECT_EQ(s.upPacketsPerWindow, c.upPerWindow);
    EXPECT_EQ(out.reportUnits, 10);
    EXPECT_EQ(out.windowUnits, 10);
    EXPECT_EQ(out.tcpwinsize, 2097152);
    EXPECT_EQ(out.buffersize, 1048576);
  }
  // No packet size: no division, every count 0.
  in.packetsize = 0;
  in.windowUnits = INT32_MAX;
  PulseSettings s = ConfigurePulse(in, 0, 2500000, &out);
  EXPECT_EQ(s.downPacketsPerWindow, 0);
  EXPECT_EQ(s.upPacketsPerWindow, 0);
  EXPECT_EQ(PlanPulse(1, s, 0).count, 0);
}

TEST(PulseConfigTest, TheFileDecidesTheRatesOfTheTest) {
  varno_testing::TempStorageDir storage;
  {
    std::ofstream f(storage.path() + "config.json");
    f << R"({"wifi": {"maxUpSpeed": 20000, "maxDownSpeed": 50000}})";
  }
  PulseTest test;
  engine::TestParams p;
  p.pulse = 1;
  p.packetsize = 1250;
  ASSERT_EQ(test.InitConfig(p), 0);  // network type 0: "WIFI"
  EXPECT_EQ(test.settings().downBandwidth, 6250000);
  EXPECT_EQ(test.settings().upBandwidth, 2500000);
  EXPECT_EQ(test.params().rate, 6250000);
  EXPECT_EQ(test.params().packetsPerWindow, 500);
}

TEST(PulseUploadTest, FullSecondPulsesAndPlans) {
  std::vector<uint32_t> full;
  for (uint32_t i = 1; i <= 20; ++i)
    if (IsFullSecondPulse(i)) full.push_back(i);
  EXPECT_EQ(full, (std::vector<uint32_t>{1, 2, 3, 6, 11, 16}));
  PulseSettings s;
  s.upBandwidth = 2500000;
  s.upPacketsPerWindow = 200;
  s.windowUnits = 10;
  EXPECT_EQ(PlanPulse(6, s, 1250).count, 2000);
  EXPECT_EQ(PlanPulse(6, s, 1250).windowUs, 1000000);
  EXPECT_EQ(PlanPulse(4, s, 1250).count, 200);
  EXPECT_EQ(PlanPulse(4, s, 1250).windowUs, 100000);
}

TEST(PulseUploadTest, MessageLayouts) {
  std::vector<uint8_t> b(PulseDatagramSize(1250), wire::kFiller);
  ASSERT_EQ(b.size(), 1250u);
  EXPECT_EQ(PulseDatagramSize(10), kMinPulseDatagram);
  BuildPulseMessage(kId, wire::EPacket_ClientPulseData, 7, 33, 1250, b.data());
  wire::ClientPacketHeader h;
  ASSERT_TRUE(wire::DecodeClientHeader(b.data(), b.size(), &h));
  EXPECT_EQ(h.clientId, kId);
  EXPECT_EQ(h.reserved4, 7u);
  EXPECT_EQ(h.index, 33u);
  EXPECT_EQ(h.length, 1250u);
  EXPECT_EQ(h.type, 13u);
  EXPECT_EQ(b[32], wire::kFiller);
  EXPECT_EQ(b.back(), wire::kFiller);
  // The finish keeps the device's layout: its header starts at byte 4.
  BuildShiftedFinish(kId, 7, 32, b.data());
  EXPECT_EQ(coding::GetU32(b.data()), kId);  // left from the previous message
  ASSERT_TRUE(wire::DecodeClientHeader(b.data() + 4, b.size() - 4, &h));
  EXPECT_EQ(h.clientId, kId);
  EXPECT_EQ(h.reserved4, 7u);
  EXPECT_EQ(h.index, 32u);
  EXPECT_EQ(h.length, 32u);
  EXPECT_EQ(h.type, 9u);
  EXPECT_EQ(b[36], wire::kFiller);
}

TEST(PulseQueueTest, BoundedFifoOfHeads) {
  PulseQueue q(70 * 3);  // three slots
  std::vector<uint8_t> big(1400, 0xAB), small(45, 0xCD);
  EXPECT_TRUE(q.TryPush(big.data(), big.size(), 1));
  EXPECT_TRUE(q.TryPush(small.data(), small.size(), 2));
  EXPECT_TRUE(q.TryPush(big.data(), big.size(), 3));
  EXPECT_FALSE(q.TryPush(big.data(), big.size(), 4));  // full
  PulseItem item;
  ASSERT_TRUE(q.Pop(&item));
  EXPECT_EQ(item.recvUs, 1);
  EXPECT_EQ(item.length, 1400u);
  EXPECT_EQ(item.headBytes, 70);
  ASSERT_TRUE(q.Pop(&item));
  EXPECT_EQ(item.length, 45u);
  EXPECT_EQ(item.headBytes, 45);  // no byte beyond the datagram
  EXPECT_EQ(item.head[44], 0xCD);
  EXPECT_EQ(item.head[45], 0);
  EXPECT_TRUE(q.TryPush(big.data(), big.size(), 5));
  EXPECT_EQ(q.size(), 2u);
  // The default holds 1 MiB of 70-byte slots.
  PulseQueue def;
  size_t n = 0;
  while (def.TryPush(small.data(), small.size(), 0)) ++n;
  EXPECT_EQ(n, 1048576u / 70);
}

struct Seen {
  int progress = 0;
  int finals = 0;
  int starts = 0;
} g_seen;
void OnEvent(int, int code, void*) {
  if (code == 103) ++g_seen.finals;
  if (code == engine::kEventPulseStart2) ++g_seen.starts;
}
void OnProgress(int, wire::QosRecord) { ++g_seen.progress; }

TEST(PulseControlTest, ChecksBeforeDispatch) {
  varno_testing::TempStorageDir storage;
  PulseTest test;
  test.SetCallbacks(0, OnEvent, OnProgress, nullptr);
  engine::TestParams p;
  p.pulse = 1;
  p.packetsize = 1250;
  EXPECT_EQ(test.HandleControl(nullptr, 0), -1);  // not configured
  ASSERT_EQ(test.InitConfig(p), 0);
  const uint32_t id = test.clientId();
  // `record_type`: the QosRecord's type; a server's download record (0)
  // counts what it sent and is not passed on as a progress record.
  auto packet = [](uint32_t id, uint32_t command, uint32_t record_type) {
    std::vector<uint8_t> v(wire::kServerHeaderSize + wire::kQosRecordSize, 0);
    wire::ServerPacketHeader h;
    h.messageId = id;
    h.command = command;
    wire::EncodeServerHeader(h, v.data());
    wire::QosRecord record;
    record.type = record_type;
    wire::EncodeQosRecord(record, v.data() + wire::kServerHeaderSize);
    return v;
  };
  struct Case {
    uint32_t id, command;
    size_t length;
    int result;
    uint32_t record_type;
  } cases[] = {
      {id, wire::EPacket_ServerStart, 39, -1, 1},
      {id + 1, wire::EPacket_ServerStart, 40, -1, 1},
      {id, wire::EPacket_ServerStart, 40, 0, 1},
      {id, wire::EPacket_ServerQos, 40 + 71, -1, 1},  // its record cut short
      {id, wire::EPacket_ServerQos, 40 + 72, 0, 1},
      {id, wire::EPacket_ServerQos, 40 + 72, 0, 0},  // as sent: accepted, not passed on
      {id, 77, 40, 0, 1},                            // ignored
      {id, wire::EPacket_ServerSummary, 40 + 72, 0, 1},
      {id, wire::EPacket_ServerSummary, 40 + 72, -1, 1},  // the test has finished
      {id, wire::EPacket_ServerQos, 40 + 72, -1, 1},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> v = packet(c.id, c.command, c.record_type);
    EXPECT_EQ(test.HandleControl(v.data(), c.length), c.result) << c.command << " " << c.length;
  }
  EXPECT_EQ(g_seen.starts, 1);
  EXPECT_EQ(g_seen.progress, 1);
  EXPECT_EQ(g_seen.finals, 1);
}

}  // namespace
}  // namespace kinds
