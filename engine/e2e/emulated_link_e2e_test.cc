// The engine's figures against the truth of an emulated link (varno-linkemu
// between a client and a server namespace): every per-second line against
// the payload the link's own per-packet log says left it in the same
// second, and UDP loss and jitter against the log's drops and the RFC 3550
// jitter of the delays the link gave. The bounds follow from the log, not
// from the rate that was set, so a loaded machine that slows the link
// changes the truth and the figure alike.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/testing/e2e_support.h"
#include "engine/testing/reference_server.h"
#include "tools/linkemu/testing/emulated_link.h"

namespace {

using e2e::ChildProcess;
using linkemu::EmulatedLink;
using linkemu::PacketRecord;

// Payload bit/s of one TCP or UDP flow (by the server's port) that left the
// link between two wall-clock times.
double LogRate(const std::vector<PacketRecord>& records, int64_t startWallMs, int proto, int port,
               int64_t fromWallMs, int64_t toWallMs) {
  const int64_t from = (fromWallMs - startWallMs) * 1000, to = (toWallMs - startWallMs) * 1000;
  int64_t bytes = 0;
  for (const PacketRecord& r : records) {
    if (r.fate != 'P' || r.proto != proto || (r.sport != port && r.dport != port)) continue;
    if (r.departureUs >= from && r.departureUs < to) bytes += r.payload;
  }
  return bytes * 8e3 / static_cast<double>(toWallMs - fromWallMs);
}

// Packets of the flow the link dropped (lost or queue-dropped) that arrived
// between two wall-clock times.
int LogDrops(const std::vector<PacketRecord>& records, int64_t startWallMs, int proto, int port,
             int64_t fromWallMs, int64_t toWallMs) {
  const int64_t from = (fromWallMs - startWallMs) * 1000, to = (toWallMs - startWallMs) * 1000;
  int drops = 0;
  for (const PacketRecord& r : records) {
    if (r.fate == 'P' || r.proto != proto || (r.sport != port && r.dport != port)) continue;
    if (r.arrivalUs >= from && r.arrivalUs < to) ++drops;
  }
  return drops;
}

// Every line beside the log's rate over its interval, for failure messages.
std::string Table(const std::vector<e2e::ResultLine>& lines, const std::vector<PacketRecord>& data,
                  int64_t zero, int64_t offset, int port) {
  std::string out = "kind total_ms ms engine_bps log_bps (read +ms)\n";
  for (const e2e::ResultLine& r : lines) {
    const int64_t end = offset + r.totalMs;
    const int64_t ms = (r.kind == 2 || r.kind == 5) ? r.totalMs : r.ms;
    const long long speed = (r.kind == 2 || r.kind == 5) ? r.average : r.speed;
    out += std::to_string(r.kind) + " " + std::to_string(r.totalMs) + " " + std::to_string(ms) +
           " " + std::to_string(speed) + " " +
           std::to_string(std::llround(LogRate(data, zero, 6, port, end - ms, end))) + " +" +
           std::to_string(r.atMs - end) + "\n";
  }
  return out;
}

struct TcpCase {
  const char* name;
  int direction;  // 0 download, 1 upload
  int conns;
  std::vector<std::string> link;
  bool step;  // 30 -> 10 Mbit/s at 3 s
};

// Download lines after the first (the warm-up: slow start fills the queue)
// and every final average against the payload the log says left the
// link in the same interval. The engine's intervals are placed on the wall
// clock by its own TOTAL_MS: the line that reached the test soonest after
// its interval ended fixes the offset (the others may wait in the pipe).
// A line may differ from the log by 5 %, or by 50 ms of the fastest
// second's payload (an interval edge sampled that late: at a rate step the
// bytes move between two lines); the average by 3 %. After the step the
// truth is what the log says left the link, not the rate that was set:
// TCP may deliver much less while it recovers from the drops. A drop also
// holds back what the link passed after it: the receiver keeps those bytes
// out of order until the resend fills the hole (after a time-out of 200 ms
// or more on a busy machine), so a line whose second (or the second before)
// saw drops is compared together with the next line.
// Upload lines are not compared one by one: the upload meter counts bytes
// as they enter the socket, whose send buffer (4 MiB per connection by the
// default window) may hold seconds of a slow link.
TEST(EmulatedLink, TcpLinesFollowTheLinkLog) {
  const TcpCase cases[] = {
      {"download 1 conn, 20 Mbit/s, RTT 40 ms", 0, 1, {"--rate", "20M", "--delay", "20"}, false},
      {"upload 4 conns, 20 Mbit/s, RTT 40 ms", 1, 4, {"--rate", "20M", "--delay", "20"}, false},
      {"download, step 30 -> 10 Mbit/s at 3 s",
       0,
       1,
       {"--rate", "0:30M,3:10M", "--delay", "10"},
       true},
  };
  for (const TcpCase& c : cases) {
    SCOPED_TRACE(c.name);
    EmulatedLink link(LINKEMU_PATH, c.link);
    VARNO_NEED_LINK(link);
    e2e::ReferenceServer server(SERVER_PATH, 1, "", EmulatedLink::serverAddress(),
                                netns::NetnsPair::In(link.server(), {}));
    ASSERT_GT(server.port(), 0) << server.process().errText();
    const int time = 6, nodata = 5;
    link.RestartSteps();
    const int64_t stepWallMs = e2e::WallMs() + 3000;
    ChildProcess engine(netns::NetnsPair::In(
        link.client(), e2e::TcpEngineArgs(ENGINE_PATH, EmulatedLink::serverAddress(), server.port(),
                                          c.direction, time, nodata, c.conns)));
    e2e::ExpectCleanEnd(engine, time, nodata);
    server.Finish();
    const std::vector<PacketRecord> data = link.Records(c.direction == 0 ? "down" : "up");
    const int64_t zero = link.startWallMs();
    const std::vector<e2e::ResultLine> lines = e2e::ResultLines(engine.lines());
    ASSERT_FALSE(lines.empty());
    int64_t offset = INT64_MAX;  // wall ms of the engine's TOTAL_MS 0
    for (const e2e::ResultLine& r : lines) offset = std::min(offset, r.atMs - r.totalMs);
    // An interval edge the engine samples up to ~50 ms off moves at most
    // that much of the fastest second's payload between two lines.
    double fastest = 0;
    for (const e2e::ResultLine& r : lines) {
      const int64_t end = offset + r.totalMs;
      if (r.kind == 1)
        fastest = std::max(fastest, LogRate(data, zero, 6, server.port(), end - r.ms, end));
    }
    int progress = 0, checked = 0, stepChecked = 0;
    bool final = false;
    double heldEngine = 0, heldTruth = 0, heldMs = 0;  // bit·ms of lines held over
    int heldLines = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
      const e2e::ResultLine& r = lines[i];
      const int64_t end = offset + r.totalMs;
      if (r.kind == 2 || r.kind == 5) {
        final = true;
        const double truth = LogRate(data, zero, 6, server.port(), end - r.totalMs, end);
        EXPECT_NEAR(r.average, truth, 0.03 * truth) << "final average";
        continue;
      }
      // Line by line in plain builds: a sanitizer's engine runs several
      // times slower, and its receive thread lags the link by more than an
      // edge's allowance (its final average is still checked above).
      if (progress++ == 0 || r.ms < 500 || c.direction == 1 || varno_testing::kBuildFactor > 1.0)
        continue;
      const double truth = LogRate(data, zero, 6, server.port(), end - r.ms, end);
      const bool nextIsProgress = i + 1 < lines.size() && lines[i + 1].kind == 1;
      if (nextIsProgress && LogDrops(data, zero, 6, server.port(), end - r.ms - 1000, end) > 0) {
        heldEngine += static_cast<double>(r.speed) * r.ms;
        heldTruth += truth * r.ms;
        heldMs += r.ms;
        ++heldLines;
        continue;
      }
      const double engineBps = (heldEngine + static_cast<double>(r.speed) * r.ms) / (heldMs + r.ms);
      const double truthBps = (heldTruth + truth * r.ms) / (heldMs + r.ms);
      EXPECT_NEAR(engineBps, truthBps, std::max(0.05 * truthBps, 0.05 * fastest))
          << "line " << progress << " at " << r.totalMs << " (with " << heldMs
          << " ms held over after drops)\n"
          << Table(lines, data, zero, offset, server.port());
      heldEngine = heldTruth = heldMs = 0;
      checked += 1 + heldLines;
      heldLines = 0;
      if (c.step && end - r.ms >= stepWallMs + 50) ++stepChecked;
    }
    EXPECT_TRUE(final);
    if (c.direction == 0 && varno_testing::kBuildFactor == 1.0) {
      EXPECT_GE(checked, time - 2);
      if (c.step) {
        EXPECT_GE(stepChecked, 1);
      }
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
};

// UDP loss and jitter of the engine (through the runner, which shows them)
// against the log: loss within 0.1 points of the share of the flow's data
// datagrams the link dropped (a datagram still in flight at the end may be
// counted either way: one more datagram's share is allowed); jitter within
// 0.5 ms or 10 % of the RFC 3550 estimate over the delays the link gave,
// plus 0.5 ms (the record carries whole ms) and the sender's own pacing
// jitter that the log shows.
void CheckUdpAgainstLog(const std::vector<UdpCase>& cases) {
  for (const UdpCase& c : cases) {
    SCOPED_TRACE(c.test);
    EmulatedLink link(LINKEMU_PATH, c.link);
    VARNO_NEED_LINK(link);
    e2e::ReferenceServer server(SERVER_PATH, 1, "", EmulatedLink::serverAddress(),
                                netns::NetnsPair::In(link.server(), {}));
    ASSERT_GT(server.port(), 0) << server.process().errText();
    e2e::TempDir dir;
    const std::string json = dir.path() + "/run.json";
    ChildProcess runner(netns::NetnsPair::In(
        link.client(),
        {RUNNER_PATH, c.test, "--server",
         EmulatedLink::serverAddress() + ":" + std::to_string(server.port()), "--time", "5",
         "--bandwidth", "8M", "--packet-size", "1400", "--json", json, "--quiet"}));
    const int status = runner.Wait(60000 + e2e::kSanitizerSlackMs);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << runner.errText();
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
    const double pacing = SenderPacingJitterMs(link.Records(c.direction), server.port());
    EXPECT_NEAR(jitter, truth.jitterMs, std::max(0.5, 0.1 * truth.jitterMs) + 0.5 + pacing)
        << "sender's own pacing jitter at the link " << pacing << " ms\n"
        << text.str();
  }
}

TEST(EmulatedLink, UdpUploadLossAndJitterAgainstTheLinkLog) {
  CheckUdpAgainstLog({{"udp-up", "up", {"--delay", "10", "--up-loss", "1", "--jitter", "2"}},
                      {"udp-up", "up", {"--delay", "10", "--up-loss", "1:4", "--jitter", "5"}}});
}

// The engine's UDP download reports loss 0 and jitter 0 whatever the link
// does (it takes both from the server's records, which describe the
// datagrams as sent). Enable once the download meter measures them.
TEST(EmulatedLink, DISABLED_UdpDownloadLossAndJitterAgainstTheLinkLog) {
  CheckUdpAgainstLog(
      {{"udp-down", "down", {"--delay", "10", "--down-loss", "1:4", "--jitter", "5"}}});
}

}  // namespace
