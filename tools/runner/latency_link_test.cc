// Round trips through an emulated link behind a deep queue (the
// bufferbloat preset: 20 Mbit/s up, 50 ms round trip, 500 ms of queue),
// idle and while a TCP upload fills the link, each handshake against what
// the link's own per-packet log says its SYN and SYN-ACK spent on the way:
// the delay both ways plus the time each waited in the bottleneck's queue.
// And varno-runner's retransmit counts of an upload over a lossy link,
// each second and the total, against the segments the link dropped and
// saw sent again.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

#include "engine/e2e/link_server.h"
#include "engine/kinds/tcp_upload.h"
#include "engine/testing/in_namespace_run.h"
#include "testing/temp_dir.h"
#include "tools/linkemu/testing/emulated_link.h"
#include "tools/runner/latency_probe.h"
#include "tools/runner/testing/retransmit_truth.h"
#include "tools/runner/testing/runner_lines.h"

namespace {

using varno_testing::EmulatedLink;

constexpr double kSetRttMs = 50;

// The time, ms, the first packet of each local port spent on the link in
// one direction (`from_client`: its source port is the probe's).
std::map<int, double> FirstPacketMs(const std::vector<linkemu::PacketRecord>& records,
                                    bool from_client) {
  std::map<int, double> out;
  for (const linkemu::PacketRecord& r : records) {
    const int port = from_client ? r.sport : r.dport;
    if (r.proto != 6 || out.count(port) != 0) continue;
    out[port] = r.fate == 'P' && r.departureUs >= 0 ? (r.departureUs - r.arrivalUs) / 1000.0 : -1;
  }
  return out;
}

TEST(LatencyLinkTest, IdleAndLoadedHandshakesAreWhatTheLinkDelayedThem) {
  EmulatedLink link(LINKEMU_PATH, {"--preset", "bufferbloat"});
  VARNO_NEED_LINK(link);
  varno_testing::LinkServer server(link);
  ASSERT_GT(server.port(), 0) << server.process().errText();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(server.port()));
  inet_pton(AF_INET, EmulatedLink::serverAddress().c_str(), &address.sin_addr);

  runner::LatencyFigures idle;
  std::vector<runner::LoadedProbe::Sample> loaded;
  bool ran = false;
  const std::string error = varno_testing::RunInNamespace(link.client(), [&] {
    idle = runner::IdleLatency(address, 10, 50, 3000);
    engine::TestParams p;
    snprintf(p.server, sizeof(p.server), "%s", EmulatedLink::serverAddress().c_str());
    p.port = p.port2 = server.port();
    p.time = p.time2 = 5;
    p.nodataflowtimeout = 5;
    p.protocal = 1;
    p.type = 1;
    p.threadcount = 1;
    p.packetsize = 64000;
    // The prober's thread starts here, so it runs in this namespace too.
    runner::LoadedProbe probe(address, 250, 3000);
    probe.Start();
    kinds::TcpUploadTest upload;
    ran = varno_testing::RunKind(upload, p, 5, 5);
    probe.Stop();
    loaded = probe.Samples();
  });
  ASSERT_EQ(error, "");
  ASSERT_TRUE(ran);
  server.Finish();

  // Idle: the set round trip.
  EXPECT_EQ(idle.count, 10);
  EXPECT_NEAR(idle.medianMs, kSetRttMs, std::max(2.0, 0.05 * kSetRttMs));

  // Loaded: each handshake against the log, within 10 % (and a millisecond
  // of the hosts' own time).
  const std::map<int, double> up = FirstPacketMs(link.Records("up"), true);
  const std::map<int, double> down = FirstPacketMs(link.Records("down"), false);
  int compared = 0;
  double worst = 0, highest = 0;
  for (const runner::LoadedProbe::Sample& s : loaded) {
    if (s.rttMs < 0) continue;
    const auto u = up.find(s.localPort), d = down.find(s.localPort);
    if (u == up.end() || d == down.end() || u->second < 0 || d->second < 0) continue;
    const double truth = u->second + d->second;
    SCOPED_TRACE(testing::Message() << "port " << s.localPort << " at " << s.atMs);
    EXPECT_NEAR(s.rttMs, truth, 0.1 * truth + 1.0);
    worst = std::max(worst, std::fabs(s.rttMs - truth) / truth);
    highest = std::max(highest, truth);
    ++compared;
  }
  EXPECT_GE(compared, 10);
  // The upload's queue shows: some handshake waited well beyond the idle
  // round trip.
  EXPECT_GT(highest, 1.5 * kSetRttMs);
  printf(
      "idle median %.2f ms (min %.2f, jitter %.2f); %d loaded handshakes, worst %.1f %% off "
      "the log, longest %.1f ms\n",
      idle.medianMs, idle.minMs, idle.jitterMs, compared, worst * 100, highest);
}

// The wall-clock ms of a log's time.
double WallOf(int64_t startWallMs, int64_t us) {
  return static_cast<double>(startWallMs) + static_cast<double>(us) / 1000.0;
}

// 1 % random loss on the way up (20 Mbit/s, 50 ms round trip, the default
// queue of one round trip, which may drop too): the runner's count of each
// second is held to the resends the link saw in the span its readings
// cover, each a repair of a segment the link dropped (L or Q) or a
// spurious one; the readings' times are the probe handshakes' in the log.
TEST(LatencyLinkTest, UploadRetransmitsAreTheSegmentsTheLinkDropped) {
  EmulatedLink link(LINKEMU_PATH, {"--rate", "20M", "--delay", "25", "--up-loss", "1"});
  VARNO_NEED_LINK(link);
  varno_testing::LinkServer server(link);
  ASSERT_GT(server.port(), 0) << server.process().errText();
  varno_testing::TempDir dir("vlt");
  const varno_testing::RunnerRun run = varno_testing::RunRunnerIn(
      RUNNER_PATH, link.client(),
      {"tcp-up", "--server", EmulatedLink::serverAddress() + ":" + std::to_string(server.port()),
       "--time", "6"},
      dir.path() + "/up.ndjson", varno_testing::ScaledMs(60000));
  server.Finish();
  ASSERT_TRUE(run.ok) << run.output;

  // The log's truth: the upload's data segments (every port to the server
  // that carried a payload up), and the probes' handshakes (those that
  // carried none): each reading comes when its handshake ends, at the
  // server's answer (the first packet back: a SYN-ACK, or a reset once the
  // server no longer listens) or at the probe's give-up 1 s after the SYN.
  const int64_t wall0 = link.startWallMs();
  const std::vector<linkemu::PacketRecord> up = link.Records("up");
  const std::vector<linkemu::PacketRecord> down = link.Records("down");
  std::map<int, bool> carried;  // port -> carried a payload up
  for (const linkemu::PacketRecord& r : up) {
    if (r.proto == 6 && r.dport == server.port()) carried[r.sport] |= r.payload > 0;
  }
  std::vector<varno_testing::LinkSegment> segments;
  std::map<int, double> synMs, answerMs;
  for (const linkemu::PacketRecord& r : up) {
    if (r.proto != 6 || r.dport != server.port()) continue;
    if (carried[r.sport]) {
      segments.push_back({WallOf(wall0, r.arrivalUs), r.sport, r.seq, r.payload, r.fate != 'P'});
    } else if (synMs.count(r.sport) == 0) {
      synMs[r.sport] = WallOf(wall0, r.arrivalUs);
    }
  }
  for (const linkemu::PacketRecord& r : down) {
    if (r.proto == 6 && synMs.count(r.dport) != 0 && answerMs.count(r.dport) == 0 && r.fate == 'P')
      answerMs[r.dport] = WallOf(wall0, r.departureUs);
  }
  std::vector<double> readings;
  for (const auto& [port, syn] : synMs) {
    const auto ack = answerMs.find(port);
    readings.push_back(std::min(ack == answerMs.end() ? syn + 1000 : ack->second, syn + 1000));
  }
  std::sort(readings.begin(), readings.end());
  const varno_testing::RetransmitTruth truth(segments);
  ASSERT_GE(truth.drops(), 20) << "a 1 % loss that dropped next to nothing";

  // The slack: the answer's way from the link through the client's stack
  // to the reading, and a resend's from its count to the link: tens of µs
  // on an idle machine; on a busy 2-core one the probe's thread waits its
  // turn beside the upload's, the emulator's and a CPU hog (with 50 ms, one
  // run in five of the tbf link's test under a hog came one short), so 100 ms.
  const double slack = 100;
  int compared = 0;
  const std::string table =
      varno_testing::ExpectRetransmits(truth, readings, slack, run, &compared);
  for (size_t i = 0; i < run.seconds.size(); ++i) {
    // An upload's second read its connections' window wherever it read their
    // retransmissions.
    if (!std::isnan(run.seconds[i].retransmits)) {
      EXPECT_GE(run.seconds[i].cwnd, 1) << "second " << i + 1;
    }
  }
  printf("%s%d drops, %d repaired, %d spurious resends, %d never repaired\n", table.c_str(),
         truth.drops(), truth.repairs(), truth.spurious(), truth.unrepaired());
  // The first second and the total have no figure when the runner's first
  // reading of the connections came after the measured time began (null:
  // nothing read their counters at its start).
  EXPECT_GE(compared, 3) << table;
  // What is sent again is what was dropped: a resend of what had arrived is
  // rare on a link that never reorders (a tail-loss probe, a timeout).
  EXPECT_LE(truth.spurious(), 3 + truth.repairs() / 10) << table;
}

}  // namespace
