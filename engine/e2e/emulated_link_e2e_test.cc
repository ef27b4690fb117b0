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
#include "engine/testing/link_log_analysis.h"
#include "platform/testing/temp_storage_dir.h"
#include "tools/linkemu/tcp_delivery.h"
#include "tools/linkemu/testing/emulated_link.h"

namespace {

using linkemu::PacketRecord;
using varno_testing::ChildProcess;
using varno_testing::EmulatedLink;
using varno_testing::LinkWindow;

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
    const linkemu::TcpDelivery delivered(
        link.Records(c.direction == 0 ? "down" : "up"), server.port(),
        c.direction == 0 ? linkemu::TcpCount::kInOrder : linkemu::TcpCount::kFirstArrival);
    const std::vector<varno_testing::ResultLine> lines = varno_testing::ResultLines(engine.lines());
    ASSERT_FALSE(lines.empty());
    const varno_testing::TcpLineComparison compared =
        varno_testing::CompareLinesWithDelivery(lines, delivered, link.startWallMs());
    const std::string& table = compared.table;
    int progress = 0, checked = 0;
    std::vector<int> afterStep(c.stepsMs.size(), 0);  // lines checked wholly after each step
    bool final = false;
    for (const varno_testing::LineTruth& t : compared.lines) {
      const varno_testing::ResultLine& r = t.line;
      const int64_t end = t.endWallMs;
      const double truth = t.truthBps;
      if (t.isFinal) {
        final = true;
        EXPECT_NEAR(r.average, truth, 0.03 * truth) << "final average\n" << table;
        continue;
      }
      // Line by line in plain builds: a sanitizer's engine runs several
      // times slower, and its threads lag the link by more than an edge's
      // allowance (its final average is still checked above).
      if (progress++ == 0 || r.ms < 500 || varno_testing::kBuildFactor > 1.0) continue;
      EXPECT_NEAR(static_cast<double>(r.speed), truth,
                  std::max(0.05 * truth, 0.05 * compared.fastestBps))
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

struct UdpCase {
  const char* test;  // runner test name
  const char* direction;
  std::vector<std::string> link;
  // The link's rate steps count from the runner's start, and the case is
  // there for a loss at the very end: the link must have dropped the
  // flow's last datagrams.
  bool tailLoss = false;
};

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
    const double loss = varno_testing::FinalFigure(text.str(), "loss_percent");
    const double jitter = varno_testing::FinalFigure(text.str(), "jitter_ms");
    EXPECT_NEAR(loss, truth.dropPercent(), 0.1 + 100.0 / truth.offered) << text.str();
    if (c.tailLoss) {
      EXPECT_GT(varno_testing::DroppedAfterTheLastPassed(link.Records(c.direction), server.port()),
                0)
          << "the link passed the flow's last datagrams: the case shows nothing";
    }
    const double pacing =
        varno_testing::SenderPacingJitterMs(link.Records(c.direction), server.port());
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

  const std::vector<PacketRecord> down = link.Records("down");  // stops the link: whole logs
  const varno_testing::StreamLog log =
      varno_testing::StreamLog::FromServer(down, server.port(), link.startWallMs());
  ASSERT_GT(log.bySeq.size(), 1000u);

  // How late the engine's receive thread may take a datagram that left the
  // link: generous, and scaled with the build and the machine's load.
  const int64_t margin = varno_testing::ScaledMs(30), late = 5;
  std::vector<wire::QosRecord> records = run.progress;
  records.push_back(run.final);
  const varno_testing::StreamComparison compared =
      varno_testing::CompareRecordsWithStream(log, records, margin, late);
  int64_t lostSum = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    const wire::QosRecord& r = records[i];
    const varno_testing::RecordTruth& truth = compared.records[i];
    const bool isFinal = i + 1 == records.size();
    SCOPED_TRACE("record " + std::to_string(i) + (isFinal ? " (final)" : ""));
    EXPECT_GE(static_cast<int64_t>(r.interval.lost), truth.sureLost);
    EXPECT_LE(static_cast<int64_t>(r.interval.lost), truth.mayLost);
    EXPECT_GE(static_cast<int64_t>(r.interval.packets), truth.fewestPackets);
    EXPECT_LE(static_cast<int64_t>(r.interval.packets), truth.mostPackets);
    const double mean = truth.linkJitterMeanMs;
    EXPECT_NEAR(r.interval.jitter, mean, 0.5 + std::max(0.3, 0.1 * mean));
    lostSum += r.interval.lost;
  }
  SCOPED_TRACE(compared.table);
  // The total: every datagram of the span once.
  const wire::QosRecord& f = run.final;
  EXPECT_EQ(static_cast<int64_t>(f.total.lost), lostSum);
  const int64_t sure = compared.total.sureLost, may = compared.total.mayLost;
  EXPECT_GE(static_cast<int64_t>(f.total.lost), sure);
  EXPECT_LE(static_cast<int64_t>(f.total.lost), may);
  EXPECT_GT(sure, 0) << "the link dropped nothing in the span: the check shows nothing";
  const double mean = compared.total.linkJitterMeanMs;
  EXPECT_NEAR(f.total.jitter, mean, 0.5 + std::max(0.3, 0.1 * mean));
  const std::vector<double>& rfc = compared.totalRfcMs;
  ASSERT_FALSE(rfc.empty());
  const double spread = varno_testing::Spread(rfc);
  EXPECT_NEAR(f.total.jitter, rfc.back(), 0.5 + 3 * spread + std::max(0.3, 0.1 * mean))
      << "RFC 3550 estimate at the end " << rfc.back() << " ms, spread " << spread;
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
  const std::vector<LinkWindow> windows = varno_testing::PulseWindowsFrom(
      link.Records("down"), server.port(), link.startWallMs());  // stops the link: whole logs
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
    const LinkWindow* w = &varno_testing::NearestWindow(windows, static_cast<double>(r.reportTime));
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
  const auto [bytes, ms] = varno_testing::WindowsTotal(windows);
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
  const auto [passed, dropped] = varno_testing::PassedAndDroppedTo(
      link.Records("up"), server.port());  // stops the link: whole logs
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
