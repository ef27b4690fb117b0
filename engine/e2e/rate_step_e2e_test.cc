// Kinds whose figures the server measures, through an emulated link whose
// upload rate steps down and up (30 -> 10 -> 30 Mbit/s): every record the
// server sent back against what the link's own per-packet log says reached
// the server in that record's span. A record a step late, or one that mixes
// what came before a step with what came after, is off by the step (a
// factor of three), far beyond the bounds below, which the log itself
// gives. The link's log also has to show each step (the runs would prove
// nothing on a link that did not step).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "engine/core/results.h"
#include "engine/e2e/link_server.h"
#include "engine/records/params.h"
#include "engine/testing/e2e_support.h"
#include "engine/testing/in_namespace_run.h"
#include "platform/testing/temp_storage_dir.h"
#include "tools/linkemu/testing/emulated_link.h"

namespace {

using linkemu::PacketRecord;
using varno_testing::EmulatedLink;

// The upload's schedule, counted from the restart just before the run.
const std::vector<std::string> kSteppedUpload = {
    "--up-rate", "0:30M,1.5:10M,3.5:30M", "--delay", "10", "--queue", "40"};
constexpr int64_t kStepDownMs = 1500, kStepUpMs = 3500;

// The client's datagrams to the server's port as the link's upload log has
// them, in arrival order (the order the client sent them).
std::vector<PacketRecord> Datagrams(EmulatedLink& link, int port) {
  std::vector<PacketRecord> out;
  for (const PacketRecord& r : link.Records("up"))  // stops the link: whole logs
    if (r.proto == 17 && r.dport == port && r.payload >= 1000) out.push_back(r);
  std::stable_sort(out.begin(), out.end(), [](const PacketRecord& a, const PacketRecord& b) {
    return a.arrivalUs < b.arrivalUs;
  });
  return out;
}

// Payload of the passed datagrams that left the link at or before wall ms
// `t`.
int64_t PassedBy(const std::vector<PacketRecord>& log, int64_t zeroWallMs, int64_t t) {
  int64_t bytes = 0;
  for (const PacketRecord& r : log)
    if (r.fate == 'P' && r.departureUs <= (t - zeroWallMs) * 1000) bytes += r.payload;
  return bytes;
}

// The UDP upload sends 36 Mbit/s, above both rates, so the link decides what
// arrives. The server stamps each record with its own clock (the wall
// clock of this machine) and counts what its receive thread took by then,
// so a record's bytes lie between what surely left the link inside its span
// and what may have: a datagram that left `margin` ms before a stamp has
// reached the server's thread (generous, scaled with the build and the
// machine's load), none that left more than `late` ms after it has (the
// stamp is whole ms, and the figures are taken a moment after it).
TEST(EmulatedLinkSteps, UdpUploadRecordsFollowTheLinkThroughAStepDownAndUp) {
  EmulatedLink link(LINKEMU_PATH, kSteppedUpload);
  VARNO_NEED_LINK(link);
  varno_testing::LinkServer server(link);
  ASSERT_GT(server.port(), 0) << server.process().errText();
  const int time = 5, nodata = 5;
  const int64_t restart = varno_testing::WallMs();
  link.RestartSteps();
  ASSERT_EQ(varno_testing::RunUdpIn(link.client(), EmulatedLink::serverAddress(), server.port(), 1,
                                    4500000 /* 36 Mbit/s */, time, nodata),
            "");
  server.Finish();
  varno_testing::KindRecords& run = varno_testing::KindRecords::Active();
  std::lock_guard<std::mutex> lock(run.mutex);
  ASSERT_TRUE(run.hasFinal);
  ASSERT_GE(run.progress.size(), static_cast<size_t>(time - 1));
  const std::vector<PacketRecord> log = Datagrams(link, server.port());
  const int64_t zero = link.startWallMs();
  ASSERT_GT(log.size(), 1000u);

  const int64_t margin = varno_testing::ScaledMs(30), late = 5;
  std::string table = "record end_ms ms bytes [sure, may] link_mbps\n";
  double beforeDown = 0, afterDown = 0, afterUp = 0;  // the link's rate in whole records
  for (size_t i = 0; i < run.progress.size(); ++i) {
    const wire::QosRecord& r = run.progress[i];
    const int64_t t = static_cast<int64_t>(r.reportTime), from = t - r.interval.durationMs;
    const int64_t sure = PassedBy(log, zero, t - margin) - PassedBy(log, zero, from + late);
    const int64_t may = PassedBy(log, zero, t + late) - PassedBy(log, zero, from - margin);
    const int64_t exact = PassedBy(log, zero, t) - PassedBy(log, zero, from);
    const double mbps = r.interval.durationMs > 0 ? exact * 8e-3 / r.interval.durationMs : 0;
    table += std::to_string(i) + " " + std::to_string(t - restart) + " " +
             std::to_string(r.interval.durationMs) + " " + std::to_string(r.interval.bytes) + " [" +
             std::to_string(sure) + ", " + std::to_string(may) + "] " + std::to_string(mbps) + "\n";
    SCOPED_TRACE("record " + std::to_string(i));
    EXPECT_GE(static_cast<int64_t>(r.interval.bytes), sure);
    EXPECT_LE(static_cast<int64_t>(r.interval.bytes), may);
    if (r.interval.durationMs < 500) continue;
    if (t <= restart + kStepDownMs) beforeDown = mbps;
    if (from >= restart + kStepDownMs + 15 && t <= restart + kStepUpMs && afterDown == 0)
      afterDown = mbps;
    if (from >= restart + kStepUpMs + 15 && afterUp == 0) afterUp = mbps;
  }
  SCOPED_TRACE(table);
  EXPECT_LT(afterDown, 0.5 * beforeDown) << "no whole record showed the step down";
  EXPECT_GT(afterUp, 2 * afterDown) << "no whole record showed the step up";
}

// One pulse upload window as the link passed it: its datagrams (start,
// data, end: all of the packet size) that left the link, from the first
// departure to the last.
struct PassedWindow {
  int64_t bytes = 0;
  int64_t firstUs = 0, lastUs = 0;
  double Mbps() const { return lastUs > firstUs ? bytes * 8.0 / (lastUs - firstUs) : 0; }
};

// The client's windows in the upload log, by the window number every pulse
// datagram carries (the log's SEQ column of a UDP datagram), in the order
// they arrived: the server groups them by the same number. The client's
// finish (of the packet size too) comes last, on its own.
std::vector<PassedWindow> PulseWindows(const std::vector<PacketRecord>& log) {
  std::vector<PassedWindow> out;
  bool first = true;
  uint32_t number = 0;
  for (const PacketRecord& r : log) {
    if (first || r.seq != number) {
      out.push_back(PassedWindow());
      number = r.seq;
      first = false;
    }
    if (r.fate != 'P') continue;
    PassedWindow& w = out.back();
    if (w.bytes == 0) w.firstUs = r.departureUs;
    w.bytes += r.payload;
    w.firstUs = std::min(w.firstUs, r.departureUs);
    w.lastUs = std::max(w.lastUs, r.departureUs);
  }
  // A lone datagram after the last window is the client's finish.
  out.erase(std::remove_if(out.begin(), out.end(),
                           [](const PassedWindow& w) { return w.lastUs <= w.firstUs; }),
            out.end());
  return out;
}

// The pulse upload sends its windows at 50 Mbit/s, into a link narrower
// than that in every phase, so the queue drops the tail of every burst and
// often the window's end with it. Each record the server sends must be one
// window as the link passed it: the windows that had wholly left the link
// by the record's stamp and were in no record before. Its bytes are that
// window's data: the link's count less at most its start and end datagrams
// and a datagram or two either way (the client's finish, a number the
// server takes differently at the very start); its rate is the window's within 3 % (whole ms of
// arrival times at the server against the link's departures).
TEST(EmulatedLinkSteps, PulseUploadRecordsAreTheWindowsTheLinkPassedThroughSteps) {
  EmulatedLink link(LINKEMU_PATH, kSteppedUpload);
  VARNO_NEED_LINK(link);
  varno_testing::LinkServer server(link);
  ASSERT_GT(server.port(), 0) << server.process().errText();
  varno_testing::TempStorageDir storage;
  varno_testing::UseLtePulseRates(storage.path(), 50000);
  const int time = 5, nodata = 5, packetsize = 1400;
  const int64_t restart = varno_testing::WallMs();
  link.RestartSteps();
  const std::string error = varno_testing::RunPulseIn(link.client(), EmulatedLink::serverAddress(),
                                                      server.port(), 1, time, nodata, packetsize);
  ASSERT_EQ(error, "");
  server.Finish();
  varno_testing::KindRecords& run = varno_testing::KindRecords::Active();
  std::lock_guard<std::mutex> lock(run.mutex);
  ASSERT_TRUE(run.hasFinal) << server.process().errText();
  const int64_t zero = link.startWallMs();
  const std::vector<PassedWindow> windows = PulseWindows(Datagrams(link, server.port()));
  ASSERT_GE(windows.size(), static_cast<size_t>(time - 1));

  std::string table = "record end_ms bytes link_bytes mbps link_mbps\n";
  size_t taken = 0;
  std::vector<double> linkMbps;  // of the windows the records held, in order
  for (size_t i = 0; i < run.progress.size(); ++i) {
    const wire::QosRecord& r = run.progress[i];
    ASSERT_EQ(r.type, 1u) << "a record that is not an upload window";
    const int64_t t = static_cast<int64_t>(r.reportTime);
    PassedWindow held;  // the windows due by this record, together
    int count = 0;
    for (; taken < windows.size() && zero + windows[taken].lastUs / 1000 <= t + 1;
         ++taken, ++count) {
      if (count == 0) held.firstUs = windows[taken].firstUs;
      held.bytes += windows[taken].bytes;
      held.lastUs = windows[taken].lastUs;
    }
    const double mbps = static_cast<double>(engine::IntervalSpeed(r.interval)) / 1e6;
    table += std::to_string(i) + " " + std::to_string(t - restart) + " " +
             std::to_string(r.interval.bytes) + " " + std::to_string(held.bytes) + " " +
             std::to_string(mbps) + " " + std::to_string(held.Mbps()) + "\n";
    SCOPED_TRACE("record " + std::to_string(i) + "\n" + table);
    EXPECT_EQ(count, 1) << "a record must be one window";
    EXPECT_LE(static_cast<int64_t>(r.interval.bytes), held.bytes + 2 * packetsize);
    EXPECT_GE(static_cast<int64_t>(r.interval.bytes), held.bytes - 4 * packetsize);
    EXPECT_NEAR(mbps, held.Mbps(), 0.03 * held.Mbps());
    linkMbps.push_back(held.Mbps());
  }
  SCOPED_TRACE(table);
  printf("%s", table.c_str());
  // Windows 1 and 2 (0-2 s) before the step down at 1.5 s, 3 and 4 (2-3.1 s)
  // after it, 5 (4-4.1 s) after the step up at 3.5 s.
  ASSERT_GE(linkMbps.size(), 5u);
  EXPECT_LT(linkMbps[2], 0.5 * linkMbps[0]) << "the link did not step down";
  EXPECT_GT(linkMbps[4], 2 * linkMbps[3]) << "the link did not step up";
}

}  // namespace
