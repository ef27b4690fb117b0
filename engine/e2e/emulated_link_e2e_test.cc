// The engine's figures against the truth of an emulated link (varno-linkemu
// between a client and a server namespace): every per-second line against
// the payload the link's own per-packet log says left it in the same
// second, and UDP loss and jitter against the log's drops and the RFC 3550
// jitter of the delays the link gave. The bounds follow from the log, not
// from the rate that was set, so a loaded machine that slows the link
// changes the truth and the figure alike.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/base/ts_clock.h"
#include "engine/core/results.h"
#include "engine/e2e/link_server.h"
#include "engine/records/params.h"
#include "engine/testing/e2e_support.h"
#include "engine/testing/in_namespace_run.h"
#include "platform/testing/temp_storage_dir.h"
#include "tools/linkemu/tcp_delivery.h"
#include "tools/linkemu/testing/emulated_link.h"

namespace {

using linkemu::PacketRecord;
using varno_testing::ChildProcess;
using varno_testing::EmulatedLink;

struct TcpCase {
  const char* name;
  int direction;  // 0 download, 1 upload
  int conns;
  std::vector<std::string> link;
  std::vector<int> stepsMs;  // the rate steps' times after the restart
};

// Every line after the first (the warm-up: slow start fills the queue) and
// the final average against the link's log over exactly the same span:
// download, the server's bytes delivered in order towards the client (the
// engine counts what arrived in order at its sockets); upload, the client's
// bytes as they first reached the server, in order or not (the engine
// counts what its peer holds, placed at the moment the peer got it). After
// a drop the bytes that crossed the link wait out of order for the resend,
// so for a download the payload that left the link is not the truth of a
// second; with four connections recovering from the drops of their start
// the two differ by 10 % and more. The engine's intervals are placed on the wall clock by its own
// TOTAL_MS: the line that reached the test soonest after its interval
// ended fixes the offset (the others may wait in the pipe). A line may
// differ from the truth by 5 %, or by 50 ms of the fastest second's bytes
// (the engine reads its connections one after another, and a reader
// preempted on a busy machine moves bytes between two lines: 32 ms of them
// were seen beside a CI run); the average by 3 %. On a quiet machine most
// lines agree to the byte. Through the rate steps (30 -> 10 -> 30 Mbit/s)
// the lines follow what the link delivered at each rate, whatever TCP made
// of the step (a queue overflowing at the step down, the window growing
// back after the step up). Each step must be followed by a checked line
// wholly after it (from the link's one-way delay and a little on; the
// steps are two seconds apart, so one such line falls between them
// whatever the phase of the engine's seconds).
TEST(EmulatedLink, TcpLinesFollowTheLinkLog) {
  const TcpCase cases[] = {
      {"download 1 conn, 20 Mbit/s, RTT 40 ms", 0, 1, {"--rate", "20M", "--delay", "20"}, {}},
      {"download 4 conns, 20 Mbit/s, RTT 100 ms", 0, 4, {"--rate", "20M", "--delay", "50"}, {}},
      {"upload 4 conns, 20 Mbit/s, RTT 40 ms", 1, 4, {"--rate", "20M", "--delay", "20"}, {}},
      {"download, steps 30 -> 10 -> 30 Mbit/s at 2.5 and 4.5 s",
       0,
       1,
       {"--rate", "0:30M,2.5:10M,4.5:30M", "--delay", "10"},
       {2500, 4500}},
      {"upload, steps 30 -> 10 -> 30 Mbit/s at 2.5 and 4.5 s",
       1,
       1,
       {"--rate", "0:30M,2.5:10M,4.5:30M", "--delay", "10"},
       {2500, 4500}},
  };
  for (const TcpCase& c : cases) {
    SCOPED_TRACE(c.name);
    EmulatedLink link(LINKEMU_PATH, c.link);
    VARNO_NEED_LINK(link);
    varno_testing::LinkServer server(link);
    ASSERT_GT(server.port(), 0) << server.process().errText();
    const int time = 6, nodata = 5;
    const int64_t restartWallMs = varno_testing::WallMs();
    link.RestartSteps();
    ChildProcess engine(varno_testing::NetnsPair::In(
        link.client(),
        varno_testing::TcpEngineArgs(ENGINE_PATH, EmulatedLink::serverAddress(), server.port(),
                                     c.direction, time, nodata, c.conns)));
    varno_testing::ExpectCleanEnd(engine, time, nodata);
    server.Finish();
    const int64_t zero = link.startWallMs();
    const linkemu::TcpDelivery delivered(
        link.Records(c.direction == 0 ? "down" : "up"), server.port(),
        c.direction == 0 ? linkemu::TcpCount::kInOrder : linkemu::TcpCount::kFirstArrival);
    auto truthBps = [&](int64_t fromWallMs, int64_t toWallMs) {
      const int64_t bytes =
          delivered.At((toWallMs - zero) * 1000) - delivered.At((fromWallMs - zero) * 1000);
      return static_cast<double>(bytes) * 8e3 / static_cast<double>(toWallMs - fromWallMs);
    };
    const std::vector<varno_testing::ResultLine> lines = varno_testing::ResultLines(engine.lines());
    ASSERT_FALSE(lines.empty());
    int64_t offset = INT64_MAX;  // wall ms of the engine's TOTAL_MS 0
    for (const varno_testing::ResultLine& r : lines) offset = std::min(offset, r.atMs - r.totalMs);
    std::string table = "kind total_ms ms engine_bps truth_bps (read +ms)\n";
    double fastest = 0;
    for (const varno_testing::ResultLine& r : lines) {
      const int64_t end = offset + r.totalMs;
      const bool isFinal = r.kind == 2 || r.kind == 5;
      const int64_t ms = isFinal ? r.totalMs : r.ms;
      const double truth = truthBps(end - ms, end);
      if (!isFinal) fastest = std::max(fastest, truth);
      table += std::to_string(r.kind) + " " + std::to_string(r.totalMs) + " " + std::to_string(ms) +
               " " + std::to_string(isFinal ? r.average : r.speed) + " " +
               std::to_string(std::llround(truth)) + " +" + std::to_string(r.atMs - end) + "\n";
    }
    int progress = 0, checked = 0;
    std::vector<int> afterStep(c.stepsMs.size(), 0);  // lines checked wholly after each step
    bool final = false;
    for (const varno_testing::ResultLine& r : lines) {
      const int64_t end = offset + r.totalMs;
      if (r.kind == 2 || r.kind == 5) {
        final = true;
        const double truth = truthBps(end - r.totalMs, end);
        EXPECT_NEAR(r.average, truth, 0.03 * truth) << "final average\n" << table;
        continue;
      }
      // Line by line in plain builds: a sanitizer's engine runs several
      // times slower, and its threads lag the link by more than an edge's
      // allowance (its final average is still checked above).
      if (progress++ == 0 || r.ms < 500 || varno_testing::kBuildFactor > 1.0) continue;
      const double truth = truthBps(end - r.ms, end);
      EXPECT_NEAR(static_cast<double>(r.speed), truth, std::max(0.05 * truth, 0.05 * fastest))
          << "line " << progress << " at " << r.totalMs << "\n"
          << table;
      ++checked;
      for (size_t i = 0; i < c.stepsMs.size(); ++i) {
        const int64_t from = restartWallMs + c.stepsMs[i] + 15;
        const int64_t to = i + 1 < c.stepsMs.size() ? restartWallMs + c.stepsMs[i + 1] : INT64_MAX;
        if (end - r.ms >= from && end <= to) ++afterStep[i];
      }
    }
    printf("%s\n%s", c.name, table.c_str());
    EXPECT_TRUE(final);
    if (varno_testing::kBuildFactor == 1.0) {
      EXPECT_GE(checked, time - 2);
      for (size_t i = 0; i < afterStep.size(); ++i)
        EXPECT_GE(afterStep[i], 1) << "no line wholly after the step at " << c.stepsMs[i] << " ms";
    }
  }
}

// A figure of the runner's JSON ("loss_percent" or "jitter_ms" of the final).
double FinalFigure(const std::string& json, const std::string& key) {
  const size_t at = json.find("\"final\"");
  const size_t k = json.find("\"" + key + "\": ", at);
  if (at == std::string::npos || k == std::string::npos) return -1;
  return atof(json.c_str() + k + key.size() + 4);
}

// The RFC 3550 jitter the sender's own timing adds, as the link saw it: the
// gaps between the flow's data datagrams arriving at the link against
// their mean gap (the sender paces them evenly).
double SenderPacingJitterMs(const std::vector<PacketRecord>& records, int port) {
  std::vector<int64_t> at;
  for (const PacketRecord& r : records)
    if (r.proto == 17 && r.dport == port && r.payload >= 1000) at.push_back(r.arrivalUs);
  std::sort(at.begin(), at.end());
  if (at.size() < 3) return 0;
  const double mean = static_cast<double>(at.back() - at.front()) / (at.size() - 1);
  double j = 0;
  for (size_t i = 1; i < at.size(); ++i) j += (std::fabs(at[i] - at[i - 1] - mean) - j) / 16;
  return j / 1000;
}

struct UdpCase {
  const char* test;  // runner test name
  const char* direction;
  std::vector<std::string> link;
  // The link's rate steps count from the runner's start, and the case is
  // there for a loss at the very end: the link must have dropped the
  // flow's last datagrams.
  bool tailLoss = false;
};

// The flow's data datagrams that the link dropped after the last one it
// passed, in the order they reached it.
int64_t DroppedAfterTheLastPassed(const std::vector<PacketRecord>& records, int port) {
  std::vector<PacketRecord> flow;
  for (const PacketRecord& r : records)
    if (r.proto == 17 && r.dport == port && r.payload >= 1000) flow.push_back(r);
  std::stable_sort(flow.begin(), flow.end(), [](const PacketRecord& a, const PacketRecord& b) {
    return a.arrivalUs < b.arrivalUs;
  });
  int64_t n = 0;
  for (auto it = flow.rbegin(); it != flow.rend() && it->fate != 'P'; ++it) ++n;
  return n;
}

// UDP loss and jitter of the engine (through the runner, which shows them)
// against the log: loss within 0.1 points of the share of the flow's data
// datagrams the link dropped (a datagram still in flight at the end may be
// counted either way: one more datagram's share is allowed), also when the
// link drops the last ones (none arrives after them to show the gap: the
// upload end says how many were sent); jitter, the records' mean change
// of transit between consecutive datagrams, against the same figure over
// the delays the link gave: within 0.5 ms (whole ms in the record) plus
// 10 % or 0.3 ms for the hosts' own paths (client to link, link to
// server: 0.01 ms on a quiet machine and beside three busy loops), plus
// the sender's own pacing jitter that the log shows (a sender preempted
// between its stamp and its send adds that wait to one transit).
void CheckUdpAgainstLog(const std::vector<UdpCase>& cases) {
  for (const UdpCase& c : cases) {
    SCOPED_TRACE(c.test);
    EmulatedLink link(LINKEMU_PATH, c.link);
    VARNO_NEED_LINK(link);
    varno_testing::LinkServer server(link);
    ASSERT_GT(server.port(), 0) << server.process().errText();
    varno_testing::TempDir dir;
    const std::string json = dir.path() + "/run.json";
    if (c.tailLoss) link.RestartSteps();
    ChildProcess runner(varno_testing::NetnsPair::In(
        link.client(),
        {RUNNER_PATH, c.test, "--server",
         EmulatedLink::serverAddress() + ":" + std::to_string(server.port()), "--time", "5",
         "--bandwidth", "8M", "--packet-size", "1400", "--json", json, "--quiet"}));
    const int status = runner.Wait(60000 + varno_testing::kSanitizerSlackMs);
    // An outage leaves seconds without data: the runner says so and fails
    // the test (its figures are still written).
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == (c.tailLoss ? 1 : 0))
        << runner.errText();
    if (c.tailLoss) {
      EXPECT_NE(runner.errText().find("without data"), std::string::npos);
    }
    server.Finish();
    std::ifstream in(json);
    std::stringstream text;
    text << in.rdbuf();
    linkemu::TruthFilter flow{17, server.port(), 1000};  // data datagrams only
    const linkemu::Truth truth = link.TruthOf(c.direction, flow);
    ASSERT_GT(truth.offered, 1000);
    const double loss = FinalFigure(text.str(), "loss_percent");
    const double jitter = FinalFigure(text.str(), "jitter_ms");
    EXPECT_NEAR(loss, truth.dropPercent(), 0.1 + 100.0 / truth.offered) << text.str();
    if (c.tailLoss) {
      EXPECT_GT(DroppedAfterTheLastPassed(link.Records(c.direction), server.port()), 0)
          << "the link passed the flow's last datagrams: the case shows nothing";
    }
    const double pacing = SenderPacingJitterMs(link.Records(c.direction), server.port());
    EXPECT_NEAR(jitter, truth.jitterMeanMs, 0.5 + std::max(0.3, 0.1 * truth.jitterMeanMs) + pacing)
        << "sender's own pacing jitter at the link " << pacing << " ms; RFC 3550 estimate "
        << truth.jitterMs << " ms\n"
        << text.str();
  }
}

// The second case's outage covers the upload's last second (the sender
// ends about 5.1 s after the runner starts, later on a busy machine) and
// ends before the engine gives up (time 5 s + no-data 5 s): the upload
// end, dropped with the data, passes on a retransmission after it.
TEST(EmulatedLink, UdpUploadLossAndJitterAgainstTheLinkLog) {
  CheckUdpAgainstLog(
      {{"udp-up", "up", {"--delay", "10", "--up-loss", "1", "--jitter", "2"}},
       {"udp-up", "up", {"--delay", "10", "--up-loss", "1:4", "--jitter", "5"}},
       {"udp-up", "up", {"--delay", "20", "--jitter", "10"}},
       {"udp-up", "up", {"--delay", "10", "--up-rate", "0:1G,4:0,6:1G", "--queue", "20"}, true}});
}

// The server's data datagrams as the link saw them, in sequence order: the
// server numbers them from 1 and sends them in order, and the link keeps
// the order, so the n-th to arrive at the link is number n.
struct StreamLog {
  std::vector<PacketRecord> bySeq;  // [n - 1]: datagram n
  int64_t startWallMs = 0;

  // The highest number the engine can have received by wall time `t` (a
  // record's stamp): every passed datagram that left the link `margin` ms
  // before it has surely reached the engine's receive thread, none that
  // left more than `late` ms after it (the stamp is whole ms, and a
  // datagram's figures may be taken a moment before its bytes).
  std::pair<int64_t, int64_t> HighestBy(int64_t t, int64_t margin, int64_t late) const {
    const int64_t sure = (t - margin - startWallMs) * 1000, may = (t + late - startWallMs) * 1000;
    int64_t lo = 0, hi = 0;
    for (size_t i = 0; i < bySeq.size(); ++i) {
      if (bySeq[i].fate != 'P') continue;
      if (bySeq[i].departureUs <= sure) lo = static_cast<int64_t>(i) + 1;
      if (bySeq[i].departureUs <= may) hi = static_cast<int64_t>(i) + 1;
    }
    return {lo, hi};
  }
  // Datagrams numbered in (from, to] that the link dropped.
  int64_t Drops(int64_t from, int64_t to) const {
    int64_t n = 0;
    for (int64_t s = std::max<int64_t>(from, 0); s < to && s < static_cast<int64_t>(bySeq.size());
         ++s)
      n += bySeq[static_cast<size_t>(s)].fate != 'P';
    return n;
  }
  // Of the passed datagrams that left the link in (from, to] (wall ms): the
  // mean absolute change of their transit between consecutive ones, and
  // the RFC 3550 running estimate's values over them (J += (|D| - J) / 16,
  // run from the stream's start), both in ms.
  void Jitter(int64_t fromWall, int64_t toWall, double* meanMs, std::vector<double>* rfc) const {
    const int64_t from = (fromWall - startWallMs) * 1000, to = (toWall - startWallMs) * 1000;
    double sum = 0, j = 0;
    int64_t n = 0, prev = 0;
    bool havePrev = false;
    for (const PacketRecord& r : bySeq) {
      if (r.fate != 'P') continue;
      const int64_t transit = r.departureUs - r.arrivalUs;
      if (havePrev) {
        const double d = std::fabs(static_cast<double>(transit - prev));
        j += (d - j) / 16;
        if (r.departureUs > from && r.departureUs <= to) {
          sum += d;
          ++n;
          rfc->push_back(j / 1000);
        }
      }
      prev = transit;
      havePrev = true;
    }
    *meanMs = n > 0 ? sum / n / 1000 : 0;
  }
};

// The UDP download runs in process (inside the link's client namespace), so
// that the test sees every record with its loss, datagram count and jitter
// (the result lines carry speeds only) and its stamps on the wall clock.
// Each record's span is placed in the link's log by its stamps: the
// datagrams a record expects are those numbered above the highest one
// received by the previous stamp, up to the highest one received by its
// own. The log says which datagrams had left the link by then; only those
// that left in the last `margin` ms before a stamp may or may not have
// reached the engine yet, so the link's drops bound the record's loss from
// both sides: those surely inside the span, and those that may be. Jitter
// is the mean absolute change of the transit (the record's own measure)
// against the same figure over the delays the link gave in the span:
// within 0.5 ms (whole ms in the record) plus 10 % or 0.3 ms for the hosts'
// own paths (server to link, link to engine), which add their scheduling
// to the engine's transit times. The final figure is also set beside the
// RFC 3550 estimate of the link's delays: that estimate remembers about 16
// datagrams, so it wanders around the mean; the bound is three times its
// spread over the span, taken from the log.
void CheckUdpDownloadAgainstLog(const std::vector<std::string>& linkArgs) {
  EmulatedLink link(LINKEMU_PATH, linkArgs);
  VARNO_NEED_LINK(link);
  varno_testing::LinkServer server(link);
  ASSERT_GT(server.port(), 0) << server.process().errText();
  const int time = 5, nodata = 5;
  ASSERT_EQ(varno_testing::RunUdpIn(link.client(), EmulatedLink::serverAddress(), server.port(), 0,
                                    1000000 /* 8 Mbit/s */, time, nodata),
            "");
  server.Finish();
  varno_testing::KindRecords& run = varno_testing::KindRecords::Active();
  std::lock_guard<std::mutex> lock(run.mutex);
  ASSERT_TRUE(run.hasFinal);
  ASSERT_GE(run.progress.size(), static_cast<size_t>(time - 1));

  StreamLog log;
  const std::vector<PacketRecord> down = link.Records("down");  // stops the link: whole logs
  log.startWallMs = link.startWallMs();
  for (const PacketRecord& r : down)
    if (r.proto == 17 && r.sport == server.port() && r.payload >= 1000) log.bySeq.push_back(r);
  std::stable_sort(
      log.bySeq.begin(), log.bySeq.end(),
      [](const PacketRecord& a, const PacketRecord& b) { return a.arrivalUs < b.arrivalUs; });
  ASSERT_GT(log.bySeq.size(), 1000u);

  // How late the engine's receive thread may take a datagram that left the
  // link: generous, and scaled with the build and the machine's load.
  const int64_t margin = varno_testing::ScaledMs(30), late = 5;
  std::vector<wire::QosRecord> records = run.progress;
  records.push_back(run.final);
  const int64_t spanStart =
      static_cast<int64_t>(records[0].reportTime) - records[0].interval.durationMs;
  std::pair<int64_t, int64_t> prev = log.HighestBy(spanStart, margin, late);
  const std::pair<int64_t, int64_t> first = prev;
  int64_t prevWall = spanStart, lostSum = 0;
  std::string table = "record packets lost [sure, may] jitter link_mean\n";
  for (size_t i = 0; i < records.size(); ++i) {
    const wire::QosRecord& r = records[i];
    const bool isFinal = i + 1 == records.size();
    const int64_t t = static_cast<int64_t>(r.reportTime);
    const std::pair<int64_t, int64_t> now = log.HighestBy(t, margin, late);
    const int64_t sure = log.Drops(prev.second, now.first), may = log.Drops(prev.first, now.second);
    double mean = 0;
    std::vector<double> rfc;
    log.Jitter(prevWall, t, &mean, &rfc);
    table += std::to_string(i) + " " + std::to_string(r.interval.packets) + " " +
             std::to_string(r.interval.lost) + " [" + std::to_string(sure) + ", " +
             std::to_string(may) + "] " + std::to_string(r.interval.jitter) + " " +
             std::to_string(mean) + "\n";
    SCOPED_TRACE("record " + std::to_string(i) + (isFinal ? " (final)" : ""));
    EXPECT_GE(static_cast<int64_t>(r.interval.lost), sure);
    EXPECT_LE(static_cast<int64_t>(r.interval.lost), may);
    EXPECT_GE(static_cast<int64_t>(r.interval.packets), now.first - prev.second);
    EXPECT_LE(static_cast<int64_t>(r.interval.packets), now.second - prev.first);
    EXPECT_NEAR(r.interval.jitter, mean, 0.5 + std::max(0.3, 0.1 * mean));
    lostSum += r.interval.lost;
    prev = now;
    prevWall = t;
  }
  SCOPED_TRACE(table);
  // The total: every datagram of the span once.
  const wire::QosRecord& f = run.final;
  EXPECT_EQ(static_cast<int64_t>(f.total.lost), lostSum);
  const int64_t sure = log.Drops(first.second, prev.first),
                may = log.Drops(first.first, prev.second);
  EXPECT_GE(static_cast<int64_t>(f.total.lost), sure);
  EXPECT_LE(static_cast<int64_t>(f.total.lost), may);
  EXPECT_GT(sure, 0) << "the link dropped nothing in the span: the check shows nothing";
  double mean = 0;
  std::vector<double> rfc;
  log.Jitter(spanStart, static_cast<int64_t>(f.reportTime), &mean, &rfc);
  EXPECT_NEAR(f.total.jitter, mean, 0.5 + std::max(0.3, 0.1 * mean));
  ASSERT_FALSE(rfc.empty());
  double m = 0, v = 0;
  for (double x : rfc) m += x / rfc.size();
  for (double x : rfc) v += (x - m) * (x - m) / rfc.size();
  EXPECT_NEAR(f.total.jitter, rfc.back(), 0.5 + 3 * std::sqrt(v) + std::max(0.3, 0.1 * mean))
      << "RFC 3550 estimate at the end " << rfc.back() << " ms, spread " << std::sqrt(v);
}

// Bursty loss with ±5 ms of jitter; and ±10 ms, where the link, which
// keeps the order, turns most of the jitter into waits behind the datagram
// ahead (the mean change of transit is about 1.6 ms, not 10).
TEST(EmulatedLink, UdpDownloadLossAndJitterAgainstTheLinkLog) {
  for (const std::vector<std::string>& linkArgs :
       {std::vector<std::string>{"--delay", "10", "--down-loss", "1:4", "--jitter", "5"},
        std::vector<std::string>{"--delay", "20", "--down-loss", "1", "--jitter", "10"}}) {
    SCOPED_TRACE(linkArgs[5] + " ms of jitter");
    CheckUdpDownloadAgainstLog(linkArgs);
  }
}

// One pulse window as it left the link: its data datagrams' payload and
// the span from the first one's departure to the last one's (wall ms).
struct LinkWindow {
  int64_t bytes = 0;
  double firstMs = 0, lastMs = 0;
  double Bps() const { return lastMs > firstMs ? bytes * 8e3 / (lastMs - firstMs) : 0; }
};

// The pulse download through a link slower than the pulses (100 Mbit/s,
// no configuration file, into 20 Mbit/s with 100 ms of queue): every
// progress record is a window as the client received it, so its speed is
// what the link passed in that window (its data datagrams' payload over
// the span between the first and the last one leaving the link, the
// window's own measure), within 3 %: the engine's span is whole ms of
// receive times that trail the link's departures by the hosts' own
// scheduling. The final record is every window together.
TEST(EmulatedLink, PulseDownloadWindowsAreWhatTheLinkPassed) {
  EmulatedLink link(LINKEMU_PATH, {"--down-rate", "20M", "--delay", "10", "--queue", "100"});
  VARNO_NEED_LINK(link);
  varno_testing::LinkServer server(link);
  ASSERT_GT(server.port(), 0) << server.process().errText();
  varno_testing::TempStorageDir storage;  // no configuration file: 100 Mbit/s pulses
  const int time = 4, nodata = 5;
  const std::string error = varno_testing::RunPulseIn(link.client(), EmulatedLink::serverAddress(),
                                                      server.port(), 0, time, nodata, 1250);
  ASSERT_EQ(error, "");
  server.Finish();

  // The link's windows: runs of data datagrams more than 300 ms apart.
  const std::vector<PacketRecord> down = link.Records("down");  // stops the link: whole logs
  const int64_t zero = link.startWallMs();
  std::vector<LinkWindow> windows;
  double prevMs = -1e9;
  for (const PacketRecord& r : down) {
    if (r.fate != 'P' || r.proto != 17 || r.sport != server.port() || r.payload < 1000) continue;
    const double at = zero + r.departureUs / 1000.0;
    if (at - prevMs > 300) windows.push_back({0, at, at});
    windows.back().bytes += r.payload;
    windows.back().lastMs = at;
    prevMs = at;
  }
  ASSERT_GE(windows.size(), static_cast<size_t>(time - 1));

  varno_testing::KindRecords& run = varno_testing::KindRecords::Active();
  std::lock_guard<std::mutex> lock(run.mutex);
  ASSERT_TRUE(run.hasFinal);
  // Every window the link passed has its record, the last one too (its
  // end datagram may be dropped or come behind the summary).
  ASSERT_EQ(run.progress.size(), windows.size());
  std::string table = "window engine_bps link_bps engine_ms link_ms\n";
  for (const wire::QosRecord& r : run.progress) {
    ASSERT_EQ(r.type, 0u) << "a record that is not a received window";
    // The link's window that ended nearest the record's stamp (its last
    // receive).
    const LinkWindow* w = &windows[0];
    for (const LinkWindow& c : windows)
      if (std::fabs(c.lastMs - r.reportTime) < std::fabs(w->lastMs - r.reportTime)) w = &c;
    const double engineBps = static_cast<double>(engine::IntervalSpeed(r.interval));
    table += std::to_string(std::llround(engineBps)) + " " +
             std::to_string(std::llround(w->Bps())) + " " + std::to_string(r.interval.durationMs) +
             " " + std::to_string(w->lastMs - w->firstMs) + "\n";
    EXPECT_NEAR(engineBps, w->Bps(), 0.03 * w->Bps()) << table;
    // The link passed what its bottleneck let through (a window's first
    // datagrams may leave faster, on the bucket's burst), far below the
    // pulses' 100 Mbit/s.
    EXPECT_LT(w->Bps(), 30e6) << table;
  }
  int64_t bytes = 0;
  double ms = 0;
  for (const LinkWindow& w : windows) {
    bytes += w.bytes;
    ms += w.lastMs - w.firstMs;
  }
  const double average = static_cast<double>(engine::AverageSpeed(run.final.total));
  EXPECT_NEAR(average, bytes * 8e3 / ms, 0.03 * bytes * 8e3 / ms) << table;
  // The final counts every data datagram the link delivered before it.
  EXPECT_EQ(static_cast<int64_t>(run.final.total.bytes), bytes) << table;
}

// The pulse upload through a link narrower than its bursts (50 Mbit/s
// windows into 20 Mbit/s with 100 ms of queue): the queue drops the tail of
// every burst, and with it the windows' end datagrams and, at the end, the
// client's finish. The server's records must still come back, and the
// final must be the rate at which the link passed the windows' data, within
// 3 %.
TEST(EmulatedLink, PulseUploadThroughANarrowLinkStillGetsItsRecords) {
  EmulatedLink link(LINKEMU_PATH, {"--up-rate", "20M", "--delay", "10", "--queue", "100"});
  VARNO_NEED_LINK(link);
  varno_testing::LinkServer server(link);
  ASSERT_GT(server.port(), 0) << server.process().errText();
  varno_testing::TempStorageDir storage;
  varno_testing::UseLtePulseRates(storage.path(), 50000);
  const int time = 3, nodata = 5;
  const std::string error = varno_testing::RunPulseIn(link.client(), EmulatedLink::serverAddress(),
                                                      server.port(), 1, time, nodata, 1400);
  ASSERT_EQ(error, "");
  server.Finish();

  // The bursts keep the link busy from the first window to the last, so
  // the truth is the payload that left it over that span.
  const std::vector<PacketRecord> up = link.Records("up");  // stops the link: whole logs
  LinkWindow passed;
  int64_t dropped = 0;
  for (const PacketRecord& r : up) {
    if (r.proto != 17 || r.dport != server.port() || r.payload < 1000) continue;
    if (r.fate != 'P') {
      ++dropped;
      continue;
    }
    const double at = r.departureUs / 1000.0;
    if (passed.bytes == 0) passed.firstMs = at;
    passed.bytes += r.payload;
    passed.lastMs = at;
  }
  ASSERT_GT(dropped, 0) << "the link was meant to drop the bursts' tails";
  ASSERT_GT(passed.Bps(), 0);
  varno_testing::KindRecords& run = varno_testing::KindRecords::Active();
  std::lock_guard<std::mutex> lock(run.mutex);
  ASSERT_TRUE(run.hasFinal) << server.process().errText();
  EXPECT_FALSE(run.progress.empty());
  const double average = static_cast<double>(engine::AverageSpeed(run.final.total));
  EXPECT_NEAR(average, passed.Bps(), 0.03 * passed.Bps()) << dropped << " datagrams dropped";
}

}  // namespace
