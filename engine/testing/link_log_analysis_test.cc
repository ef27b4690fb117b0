// The emulated-link tests' truth on small logs whose figures are worked by
// hand: a fault here would pass a wrong engine or fail a right one there.
#include "engine/testing/link_log_analysis.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varno_testing {
namespace {

using linkemu::PacketRecord;

constexpr int kServer = 5000, kClient = 40000;

// A datagram or segment of the log; a dropped one has no departure.
PacketRecord Packet(int64_t arrivalUs, int64_t departureUs, char fate = 'P', int payload = 1400,
                    int sport = kServer, int dport = kClient, int proto = 17, uint32_t seq = 0) {
  PacketRecord r;
  r.arrivalUs = arrivalUs;
  r.departureUs = fate == 'P' ? departureUs : -1;
  r.plannedUs = r.departureUs;
  r.fate = fate;
  r.payload = payload;
  r.len = payload + 28;
  r.proto = proto;
  r.sport = sport;
  r.dport = dport;
  r.seq = seq;
  return r;
}

// Five server datagrams reaching the link 10 ms apart, the third dropped,
// in the log's order (a passed one when it left, a dropped one when it
// arrived), with what the stream must leave out. Transits: 5, 20, -, 4,
// 5 ms; the changes 15, 16 and 1 ms. The link started at wall ms 1000.
std::vector<PacketRecord> ServerStream() {
  return {Packet(0, 5000),
          Packet(1000, 2000, 'P', 100),                       // too small: not data
          Packet(2000, 3000, 'P', 1400, 6000),                // another server port
          Packet(20000, -1, 'Q'),                             // datagram 3
          Packet(10000, 30000),                               // datagram 2, left late
          Packet(26000, 27000, 'P', 1400, kClient, kServer),  // towards the server
          Packet(30000, 34000),
          Packet(40000, 45000)};
}

TEST(LinkLogAnalysis, StreamLogNumbersTheServerDatagramsInArrivalOrder) {
  const StreamLog log = StreamLog::FromServer(ServerStream(), kServer, 1000);
  ASSERT_EQ(log.bySeq.size(), 5u);
  EXPECT_EQ(log.bySeq[1].arrivalUs, 10000);
  EXPECT_EQ(log.bySeq[2].fate, 'Q');

  struct Case {
    int64_t t, margin, late, lo, hi;
  } const highest[] = {
      {1000, 0, 0, 0, 0},   // nothing left yet
      {1030, 0, 0, 2, 2},   // 1 and 2 left by 30 ms
      {1030, 10, 5, 1, 4},  // surely by 20 ms: 1; maybe by 35 ms: up to 4
      {1045, 0, 0, 5, 5},   // the last left at 45 ms, departure included
      {1044, 0, 0, 4, 4},
  };
  for (const Case& c : highest) {
    SCOPED_TRACE("t " + std::to_string(c.t) + " margin " + std::to_string(c.margin));
    const auto [lo, hi] = log.HighestBy(c.t, c.margin, c.late);
    EXPECT_EQ(lo, c.lo);
    EXPECT_EQ(hi, c.hi);
  }
  // Datagrams numbered in (from, to].
  EXPECT_EQ(log.Drops(0, 5), 1);
  EXPECT_EQ(log.Drops(2, 5), 1);
  EXPECT_EQ(log.Drops(3, 5), 0);
  EXPECT_EQ(log.Drops(0, 2), 0);
  EXPECT_EQ(log.Drops(-4, 99), 1);

  // The mean change over the span, and the running estimate (run from the
  // stream's start) at each datagram in it: 15/16, then +(16 - 0.9375)/16,
  // then +(1 - 1.87890625)/16 ms. A span holds what left at its end, not
  // at its start.
  double mean = -1;
  std::vector<double> rfc;
  log.Jitter(1000, 1050, &mean, &rfc);
  EXPECT_DOUBLE_EQ(mean, 32.0 / 3);
  EXPECT_EQ(rfc, (std::vector<double>{0.9375, 1.87890625, 1.823974609375}));
  rfc.clear();
  log.Jitter(1030, 1050, &mean, &rfc);
  EXPECT_DOUBLE_EQ(mean, 8.5);
  EXPECT_EQ(rfc, (std::vector<double>{1.87890625, 1.823974609375}));
  rfc.clear();
  log.Jitter(1046, 1050, &mean, &rfc);
  EXPECT_EQ(mean, 0);
  EXPECT_TRUE(rfc.empty());
}

TEST(LinkLogAnalysis, EachRecordIsBoundedByWhatLeftTheLinkBeforeItsStamp) {
  const StreamLog log = StreamLog::FromServer(ServerStream(), kServer, 1000);
  wire::QosRecord first, last;
  first.reportTime = 1030;
  first.interval.durationMs = 30;  // the span starts at wall ms 1000
  last.reportTime = 1050;

  auto bounds = [](const RecordTruth& t) {
    return std::vector<int64_t>{t.sureLost, t.mayLost, t.fewestPackets, t.mostPackets};
  };
  // {surely lost, maybe lost, fewest datagrams, most datagrams} of each
  // record and of the whole span.
  struct Case {
    int64_t margin, late;
    std::vector<int64_t> first, second, total;
  } const cases[] = {
      // Exact stamps: the first record holds datagrams 1 and 2, the second
      // 3 (dropped), 4 and 5.
      {0, 0, {0, 0, 2, 2}, {1, 1, 3, 3}, {1, 1, 5, 5}},
      // 10 ms in which a datagram may not have arrived yet and 5 ms in
      // which it may already count: the drop of datagram 3 may fall in
      // either record, and is surely in the span.
      {10, 5, {0, 1, 0, 4}, {0, 1, 0, 4}, {1, 1, 3, 5}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE("margin " + std::to_string(k.margin) + ", late " + std::to_string(k.late));
    const StreamComparison c = CompareRecordsWithStream(log, {first, last}, k.margin, k.late);
    ASSERT_EQ(c.records.size(), 2u);
    EXPECT_EQ(bounds(c.records[0]), k.first);
    EXPECT_EQ(bounds(c.records[1]), k.second);
    EXPECT_EQ(bounds(c.total), k.total);
    // The link's jitter over each span, and the estimate over the whole.
    EXPECT_DOUBLE_EQ(c.records[0].linkJitterMeanMs, 15.0);
    EXPECT_DOUBLE_EQ(c.records[1].linkJitterMeanMs, 8.5);
    EXPECT_DOUBLE_EQ(c.total.linkJitterMeanMs, 32.0 / 3);
    EXPECT_EQ(c.totalRfcMs.size(), 3u);
  }
}

TEST(LinkLogAnalysis, Spread) {
  EXPECT_DOUBLE_EQ(Spread({1, 3}), 1.0);
  EXPECT_DOUBLE_EQ(Spread({2, 2, 2}), 0.0);
}

TEST(LinkLogAnalysis, TheFlowsLastDatagramsDroppedInTheOrderTheyReachedTheLink) {
  // Log order is settle order: the passed datagram that arrived at 20 us
  // comes after the drops behind it.
  const std::vector<PacketRecord> tail = {
      Packet(0, 5, 'P', 1400, kClient, kServer), Packet(30, -1, 'L', 1400, kClient, kServer),
      Packet(40, -1, 'Q', 1400, kClient, kServer), Packet(20, 50, 'P', 1400, kClient, kServer),
      Packet(60, -1, 'Q', 100, kClient, kServer)};  // not data
  EXPECT_EQ(DroppedAfterTheLastPassed(tail, kServer), 2);
  EXPECT_EQ(DroppedAfterTheLastPassed(
                {tail[0], tail[1], tail[2], Packet(50, 55, 'P', 1400, kClient, kServer)}, kServer),
            0);
  EXPECT_EQ(DroppedAfterTheLastPassed(tail, 7), 0);
}

TEST(LinkLogAnalysis, SenderPacingJitterIsTheArrivalsAgainstTheirMeanGap) {
  auto arrivals = [](const std::vector<int64_t>& us) {
    std::vector<PacketRecord> r;
    r.reserve(us.size());
    for (int64_t t : us) r.push_back(Packet(t, t + 10, 'P', 1400, kClient, kServer));
    return r;
  };
  EXPECT_EQ(SenderPacingJitterMs(arrivals({0, 1000, 2000, 3000}), kServer), 0);
  // Mean gap 1000 us; gaps 1500, 500, 1000 (given out of order).
  EXPECT_DOUBLE_EQ(SenderPacingJitterMs(arrivals({1500, 0, 2000, 3000}), kServer), 0.0567626953125);
  EXPECT_EQ(SenderPacingJitterMs(arrivals({0, 1500}), kServer), 0);
}

TEST(LinkLogAnalysis, FinalFigureIsTheFinals) {
  const std::string json =
      R"({"tests": [{"samples": [{"loss_percent": 9.5}], "final": {"loss_percent": 1.25, )"
      R"("jitter_ms": 0.5}}]})";
  EXPECT_EQ(FinalFigure(json, "loss_percent"), 1.25);
  EXPECT_EQ(FinalFigure(json, "jitter_ms"), 0.5);
  EXPECT_EQ(FinalFigure(json, "average_mbps"), -1);
  EXPECT_EQ(FinalFigure(R"({"loss_percent": 2})", "loss_percent"), -1);
}

TEST(LinkLogAnalysis, PulseWindowsAreRunsMoreThan300MsApart) {
  // Departures 0, 100, 200 ms; then 600, 650 and 950 ms (300 ms after the
  // one before: the same window); the rest is not the server's data.
  const std::vector<PacketRecord> down = {
      Packet(0, 0),       Packet(0, 100000),           Packet(0, 200000),
      Packet(0, -1, 'Q'), Packet(0, 400000, 'P', 500), Packet(0, 500000, 'P', 1400, 6000),
      Packet(0, 600000),  Packet(0, 650000),           Packet(0, 950000)};
  const std::vector<LinkWindow> w = PulseWindowsFrom(down, kServer, 10000);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].bytes, 4200);
  EXPECT_EQ(w[0].firstMs, 10000);
  EXPECT_EQ(w[0].lastMs, 10200);
  EXPECT_DOUBLE_EQ(w[0].Bps(), 4200 * 8e3 / 200);
  EXPECT_EQ(w[1].bytes, 4200);
  EXPECT_EQ(w[1].firstMs, 10600);
  EXPECT_EQ(w[1].lastMs, 10950);
  EXPECT_EQ(&NearestWindow(w, 10210), &w[0]);
  EXPECT_EQ(&NearestWindow(w, 10600), &w[1]);
  const auto [bytes, ms] = WindowsTotal(w);
  EXPECT_EQ(bytes, 8400);
  EXPECT_DOUBLE_EQ(ms, 550);
  EXPECT_EQ(LinkWindow{}.Bps(), 0);  // a single datagram has no span

  // Towards the server: every passed data datagram as one span, the
  // dropped counted.
  const std::vector<PacketRecord> up = {
      Packet(0, 1000, 'P', 1400, kClient, kServer), Packet(0, -1, 'Q', 1400, kClient, kServer),
      Packet(0, 2000, 'P', 1400, kClient, kServer), Packet(0, -1, 'Q', 100, kClient, kServer),
      Packet(0, 4000, 'P', 1400, kClient, kServer), Packet(0, 9000, 'P', 1400)};
  const auto [passed, dropped] = PassedAndDroppedTo(up, kServer);
  EXPECT_EQ(passed.bytes, 4200);
  EXPECT_EQ(passed.firstMs, 1);
  EXPECT_EQ(passed.lastMs, 4);
  EXPECT_EQ(dropped, 1);
}

TEST(LinkLogAnalysis, TcpLinesAgainstTheBytesDeliveredOverTheirOwnSpan) {
  // A download: the SYN-ACK, then 1,000 bytes in order at 0.1, 0.6, 1.1,
  // 1.6 and 1.7 s of the link, which started at wall ms 50000.
  std::vector<PacketRecord> down = {Packet(0, 0, 'P', 0, kServer, kClient, 6, 1000)};
  uint32_t seq = 1001;
  for (int64_t us : {100000, 600000, 1100000, 1600000, 1700000}) {
    down.push_back(Packet(us, us, 'P', 1000, kServer, kClient, 6, seq));
    seq += 1000;
  }
  const linkemu::TcpDelivery delivered(down, kServer, linkemu::TcpCount::kInOrder);
  // Two progress lines and the final; the second reached the test soonest
  // after its interval ended (10 ms; the first 35), so the engine's
  // TOTAL_MS 0 is wall ms 50010, 10 ms into the link's log.
  std::vector<ResultLine> lines(3);
  lines[0] = {51035, 1, 15000, 1000, 15000, 1000};
  lines[1] = {52010, 1, 25000, 1000, 20000, 2000};
  lines[2] = {52020, 2, 20000, 0, 20000, 2000};
  EXPECT_EQ(EngineZeroWallMs(lines), 50010);
  const TcpLineComparison c = CompareLinesWithDelivery(lines, delivered, 50000);
  ASSERT_EQ(c.lines.size(), 3u);
  struct Want {
    bool isFinal;
    int64_t endWallMs, spanMs;
    double truthBps;
  } const want[] = {
      {false, 51010, 1000, 2000 * 8.0},  // 0.1 and 0.6 s
      {false, 52010, 1000, 3000 * 8.0},  // 1.1, 1.6 and 1.7 s
      {true, 52010, 2000, 5000 * 8e3 / 2000},
  };
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE("line " + std::to_string(i));
    EXPECT_EQ(c.lines[i].isFinal, want[i].isFinal);
    EXPECT_EQ(c.lines[i].endWallMs, want[i].endWallMs);
    EXPECT_EQ(c.lines[i].spanMs, want[i].spanMs);
    EXPECT_DOUBLE_EQ(c.lines[i].truthBps, want[i].truthBps);
  }
  EXPECT_DOUBLE_EQ(c.fastestBps, 24000);  // of the progress lines only
}

}  // namespace
}  // namespace varno_testing
