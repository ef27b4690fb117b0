// Round trips through an emulated link behind a deep queue (the
// bufferbloat preset: 20 Mbit/s up, 50 ms round trip, 500 ms of queue),
// idle and while a TCP upload fills the link, each handshake against what
// the link's own per-packet log says its SYN and SYN-ACK spent on the way:
// the delay both ways plus the time each waited in the bottleneck's queue.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

#include "engine/e2e/link_server.h"
#include "engine/kinds/tcp_upload.h"
#include "engine/testing/in_namespace_run.h"
#include "tools/linkemu/testing/emulated_link.h"
#include "tools/runner/latency_probe.h"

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

}  // namespace
