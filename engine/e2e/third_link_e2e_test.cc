// The engine's TCP lines on a link nobody here wrote (testing/third_link.sh:
// Debian's tbf for the rate with a queue of one round trip, vde_switch and
// wirefilter for delay, uniform jitter and random loss) against what the
// receiver got, from a capture in the receiver's own namespace: not from
// any emulator's log, nor from our own server's count. The records are
// taken in process (the kind runs in the client's namespace), so each has
// its span on the wall clock, the clock the capture stamps with: a line
// covers (reportTime - durationMs, reportTime], the final its whole
// measured span.
//
// Download: the engine reads its sockets, so its truth is the payload that
// reached the client in order (up to the first hole). Upload: what the
// server got, each sequence byte the first time it arrived, in order or
// not (after a loss the bytes behind the hole are at the server already).
// Every line after the first (slow start) within 1.5 %, every final within
// 0.5 %. In sanitizer builds the engine runs several times slower and its
// lines lag the link, so only the final is checked there.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/ts_clock.h"
#include "engine/records/qos_record.h"
#include "engine/testing/in_namespace_run.h"
#include "engine/testing/reference_server.h"
#include "testing/third_link.h"
#include "testing/time_scale.h"

namespace {

using varno_testing::ThirdLink;
using varno_testing::ThirdLinkSettings;

struct Case {
  const char* id;  // the test's name
  const char* name;
  ThirdLinkSettings link;
  int direction;  // 0 download, 1 upload
  int conns;
  int stepToMbit = 0;  // a rate step, when set,
  int stepAtMs = 0;    // this long after the engine starts
  int time = 6;
};

constexpr double kLineBound = 1.5, kFinalBound = 0.5;  // % of the truth

void RunCase(const Case& c) {
  SCOPED_TRACE(c.name);
  ThirdLink link(c.link);
  VARNO_NEED_NAMESPACED(link, "no tbf + wirefilter link on this machine");
  varno_testing::ReferenceServer server(SERVER_PATH, 1, "", ThirdLink::serverAddress(),
                                        varno_testing::NetnsPair::In(link.server(), {}));
  ASSERT_GT(server.port(), 0) << server.process().errText();
  const std::string pcap = link.dir() + "/receiver.pcap";
  std::string error;
  ASSERT_TRUE(link.Capture(c.direction == 0 ? "c" : "s", pcap, &error)) << error;

  const int nodata = 5;
  std::thread step;
  if (c.stepToMbit > 0) {
    const int64_t at = varno_testing::WallMs() + c.stepAtMs;
    step = std::thread([&link, &c, at] {
      while (varno_testing::WallMs() < at) TSSleep(5);
      EXPECT_TRUE(link.SetRate(c.stepToMbit));
    });
  }
  const std::string ran =
      varno_testing::RunTcpIn(link.client(), ThirdLink::serverAddress(), server.port(), c.direction,
                              c.conns, c.time, nodata);
  if (step.joinable()) step.join();
  server.Finish();
  EXPECT_EQ(link.StopCaptures(), 0) << "the capture lost packets: its truth is short";
  ASSERT_EQ(ran, "");

  const varno_testing::ReceivedSeries got(
      pcap, c.direction == 0 ? ThirdLink::clientAddress() : ThirdLink::serverAddress(),
      server.port());
  ASSERT_TRUE(got.ok()) << got.error();
  varno_testing::KindRecords& run = varno_testing::KindRecords::Active();
  std::lock_guard<std::mutex> lock(run.mutex);
  ASSERT_TRUE(run.hasFinal);
  ASSERT_GE(run.progress.size(), static_cast<size_t>(c.time - 2));

  auto truthOf = [&](int64_t from, int64_t to) {
    return c.direction == 0 ? got.InOrderIn(from, to) : got.FirstIn(from, to);
  };
  // A record's stamp is whole ms, taken after its counts were: they were
  // read within a ms either side of it (the clock's collection is retried
  // until it takes at most 1 ms). A loss's hole filled in that ms releases
  // many segments at once (18 at 10 Mbit/s, 2.1 % of a line, seen 0.17 ms
  // into the stamp's ms), so a line is off by the span of truths its two
  // stamps allow, and that is what is checked; the error over the stamps'
  // exact span is printed beside it.
  std::string table =
      "line report_ms ms engine_bytes truth_bytes exact_error_% error_% (first-arrival, "
      "in-order)\n";
  auto row = [&](const std::string& label, const wire::QosRecord& r, const wire::QosBlock& b) {
    const int64_t to = static_cast<int64_t>(r.reportTime), from = to - b.durationMs;
    const int64_t truth = truthOf(from, to);
    const int64_t low = truthOf(from + 1, to - 1), high = truthOf(from - 1, to + 1);
    const double n = static_cast<double>(b.bytes);
    auto percent = [&](double off) { return truth > 0 ? off * 100.0 / truth : 100.0; };
    const double exact = percent(n - truth);
    const double err = percent(n < low ? n - low : n > high ? n - high : 0);
    char text[240];
    snprintf(text, sizeof(text), "%s %lld %u %llu %lld %+.3f %+.3f (%lld, %lld)\n", label.c_str(),
             static_cast<long long>(to), b.durationMs, static_cast<unsigned long long>(b.bytes),
             static_cast<long long>(truth), exact, err,
             static_cast<long long>(got.FirstIn(from, to)),
             static_cast<long long>(got.InOrderIn(from, to)));
    table += text;
    return err;
  };
  std::vector<double> lineErrors;
  for (size_t i = 0; i < run.progress.size(); ++i)
    lineErrors.push_back(row(std::to_string(i + 1), run.progress[i], run.progress[i].interval));
  const double finalError = row("final", run.final, run.final.total);
  printf("%s\n%s", c.name, table.c_str());

  EXPECT_LE(std::fabs(finalError), kFinalBound) << "final\n" << table;
  if (varno_testing::kBuildFactor > 1.0) return;
  for (size_t i = 1; i < lineErrors.size(); ++i)
    EXPECT_LE(std::fabs(lineErrors[i]), kLineBound) << "line " << i + 1 << "\n" << table;
}

// The points of the grid whose downloads and uploads the suite holds, one
// ctest test each (they run side by side: every link has namespaces of its
// own); the bench (bench/run --only thirdlink) runs the whole grid beside
// iperf3. Cubic (set in both hosts' namespaces) where BBR, the machine's
// default, is not the point. A step lands 3 s after the engine starts: the
// third line or so spans it, the ones after it run at 10 Mbit/s with the
// queue of the 50 Mbit/s draining into them.
const ThirdLinkSettings k20Rtt40{20, 20, 0, 0, ""};
const ThirdLinkSettings k20Rtt40Cubic{20, 20, 0, 0, "cubic"};
const ThirdLinkSettings k50Rtt100Jitter{50, 50, 2.5, 0, ""};
const ThirdLinkSettings k50Rtt100JitterCubic{50, 50, 2.5, 0, "cubic"};
const ThirdLinkSettings k10Rtt60Loss{10, 30, 0, 1, ""};
const ThirdLinkSettings k10Rtt60LossCubic{10, 30, 0, 1, "cubic"};
const ThirdLinkSettings k50Rtt40{50, 20, 0, 0, ""};

const Case kCases[] = {
    {"Down1_20M_Rtt40", "download 1 conn, 20 Mbit/s, RTT 40 ms", k20Rtt40, 0, 1},
    {"Down4_50M_Rtt100Jitter_Cubic", "download 4 conns, 50 Mbit/s, RTT 100 +-5 ms, cubic",
     k50Rtt100JitterCubic, 0, 4},
    {"Down1_10M_Rtt60Loss1", "download 1 conn, 10 Mbit/s, RTT 60 ms, 1 % loss", k10Rtt60Loss, 0, 1},
    {"Down4_10M_Rtt60Loss1_Cubic", "download 4 conns, 10 Mbit/s, RTT 60 ms, 1 % loss, cubic",
     k10Rtt60LossCubic, 0, 4},
    {"Down1_Step50To10", "download 1 conn, 50 -> 10 Mbit/s, RTT 40 ms", k50Rtt40, 0, 1, 10, 3000,
     7},
    {"Up1_20M_Rtt40_Cubic", "upload 1 conn, 20 Mbit/s, RTT 40 ms, cubic", k20Rtt40Cubic, 1, 1},
    {"Up4_50M_Rtt100Jitter", "upload 4 conns, 50 Mbit/s, RTT 100 +-5 ms", k50Rtt100Jitter, 1, 4},
    {"Up1_10M_Rtt60Loss1", "upload 1 conn, 10 Mbit/s, RTT 60 ms, 1 % loss", k10Rtt60Loss, 1, 1},
    {"Up4_10M_Rtt60Loss1_Cubic", "upload 4 conns, 10 Mbit/s, RTT 60 ms, 1 % loss, cubic",
     k10Rtt60LossCubic, 1, 4},
    {"Up1_Step50To10", "upload 1 conn, 50 -> 10 Mbit/s, RTT 40 ms", k50Rtt40, 1, 1, 10, 3000, 7},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ThirdLinkTcp : public ::testing::TestWithParam<Case> {};

TEST_P(ThirdLinkTcp, LinesFollowTheReceiversCapture) { RunCase(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Grid, ThirdLinkTcp, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.id; });

}  // namespace
