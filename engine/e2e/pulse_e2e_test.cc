// The pulse test end to end against varno-server on 127.0.0.2: the engine's
// own context, callbacks and result records in this process (so that each
// case has its own storage directory with its own configuration file, which
// the engine reads from a fixed place), the server as a child process.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/coding.h"
#include "engine/base/ts_clock.h"
#include "engine/core/drivers.h"
#include "engine/core/engine_context.h"
#include "engine/core/engine_state.h"
#include "engine/core/results.h"
#include "engine/kinds/pulse_bandwidth.h"
#include "engine/records/params.h"
#include "engine/records/wire.h"
#include "engine/testing/in_namespace_run.h"
#include "engine/testing/loopback_peer.h"
#include "engine/testing/reference_server.h"
#include "platform/testing/temp_storage_dir.h"

namespace {

std::mutex g_mutex;
std::vector<varno_testing::ResultLine> g_lines;

// The engine's result sink, collecting the lines it would print.
int CaptureSink(int kind, const void* report, int user) {
  char text[256];
  if (engine::FormatResultLine(kind, report, text, sizeof(text)) == 0) return 0;
  std::vector<varno_testing::ResultLine> parsed = varno_testing::ResultLines({{0, text}});
  std::lock_guard<std::mutex> lock(g_mutex);
  g_lines.insert(g_lines.end(), parsed.begin(), parsed.end());
  return 0;
}

class PulseE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(storage_.path().empty());
    ASSERT_NE(server_.port(), 0) << server_.process().errText();
  }

  // The server ends cleanly, without a sanitizer report.
  void TearDown() override {
    server_.Finish();
    EXPECT_EQ(server_.process().errText().find("Sanitizer"), std::string::npos)
        << server_.process().errText();
  }

  void WriteConfig(const std::string& json) {
    std::ofstream(storage_.path() + "config.json") << json;
  }

  // Runs one pulse test as the engine's single driver does, with network
  // type 3 ("LTE") and windows of `window_units` x 10 ms (0: the default),
  // against the server on `port` (0: the fixture's); returns the result
  // lines.
  std::vector<varno_testing::ResultLine> RunPulse(int type, int time_s, int nodata_s,
                                                  int window_units = 0, int port = 0) {
    engine::EngineExtras extras;
    extras.nettype = 3;
    engine::SetEngineExtras(extras);
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_lines.clear();
    }
    engine::EngineState& state = engine::State();
    state.running.store(1);
    state.finished.store(0);
    state.sink.store(CaptureSink);
    TestOptions o;
    memset(&o, 0, sizeof(o));
    strcpy(o.server, "127.0.0.2");
    o.port = port != 0 ? port : server_.port();
    o.time = time_s;
    o.nodataflowtimeout = nodata_s;
    o.packetsize = o.tcppacketsize = 1250;
    o.mode = 3;
    o.type = type;
    engine::EngineContext* context = engine::UP01(0, engine::EngineEventCallback,
                                                  engine::EngineProgressCallback, &state.running);
    engine::TestParams params = engine::BuildTestParams(o, true);
    if (window_units > 0) params.windowUnits = window_units;
    EXPECT_EQ(engine::UP02(context, params), 0);
    engine::UP03(context);
    const int64_t limit = engine::DriverLimitMs(time_s, nodata_s) + 5000;
    const int64_t start = getTimeMs();
    while (state.running.load() != 0 && getTimeMs() - start < limit) TSSleep(50);
    EXPECT_EQ(state.running.load(), 0) << "no end event";
    engine::UP05(context);
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_lines;
  }

  std::vector<varno_testing::ResultLine> OfKind(const std::vector<varno_testing::ResultLine>& lines,
                                                int kind) {
    std::vector<varno_testing::ResultLine> out;
    for (const auto& l : lines)
      if (l.kind == kind) out.push_back(l);
    return out;
  }

  // The windows the engine reported, from its log ("bClear: 1" lines),
  // Mbit/s.
  std::vector<double> ReportedWindowSpeeds() {
    std::vector<double> speeds;
    std::istringstream log(storage_.Read("tsxxx.txt"));
    std::string line;
    while (std::getline(log, line)) {
      size_t at = line.find("bClear: 1, speed:");
      if (at != std::string::npos) speeds.push_back(atof(line.c_str() + at + 17));
    }
    return speeds;
  }

  // Bytes and milliseconds of every window the engine closed, reported or
  // not (its "bClear" log lines).
  struct WindowSums {
    long long bytes = 0;
    long long ms = 0;
  };
  WindowSums ClosedWindows() {
    WindowSums sums;
    const std::string log = storage_.Read("tsxxx.txt");
    for (size_t at = log.find("recvsize:"); at != std::string::npos;
         at = log.find("recvsize:", at + 1)) {
      long long bytes = 0;
      int ms = 0;
      EXPECT_EQ(sscanf(log.c_str() + at, "recvsize:%lld, costtime:%d", &bytes, &ms), 2);
      sums.bytes += bytes;
      sums.ms += ms;
    }
    return sums;
  }

  varno_testing::TempStorageDir storage_;
  // At debug level the server logs every window it sent.
  varno_testing::ReferenceServer server_{SERVER_PATH, 1,  "",
                                         "127.0.0.2", {}, {"--log-level", "debug"}};
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Every progress line is one of the client's own windows (what it
// received), never the server's record of what it sent; the server's
// summary ends the test with the client's totals: all bytes received over
// the sum of the window durations, reported or not (the "bClear" lines).
TEST_F(PulseE2eTest, DownloadPulsesAtTheConfiguredRate) {
  WriteConfig(R"({"LTE": {"maxUpSpeed": 20000, "maxDownSpeed": 100000}})");
  std::vector<varno_testing::ResultLine> lines = RunPulse(0, 3, 3);
  std::vector<double> windows = ReportedWindowSpeeds();
  // Every window is reported, the last one too: the server's summary waits
  // for it.
  ASSERT_EQ(windows.size(), 3u) << storage_.Read("tsxxx.txt");
  EXPECT_NEAR(Median(windows), 100.0, 5.0);
  for (double w : windows) EXPECT_GT(w, 50.0);
  std::vector<varno_testing::ResultLine> progress = OfKind(lines, 1);
  ASSERT_EQ(progress.size(), windows.size());
  for (size_t i = 0; i < progress.size(); ++i)
    EXPECT_NEAR(static_cast<double>(progress[i].speed) / 1e6, windows[i], 0.01 * windows[i]);
  std::vector<varno_testing::ResultLine> finals = OfKind(lines, 2);
  ASSERT_EQ(finals.size(), 1u);
  const std::string log = storage_.Read("tsxxx.txt");
  EXPECT_NE(log.find("EPacket_ServerSummary"), std::string::npos);
  const WindowSums windows_closed = ClosedWindows();
  ASSERT_GT(windows_closed.ms, 0);
  EXPECT_EQ(finals[0].ms, windows_closed.ms);
  const double received_mbps =
      static_cast<double>(windows_closed.bytes) * 8.0 / windows_closed.ms / 1000.0;
  EXPECT_NEAR(static_cast<double>(finals[0].speed) / 1e6, received_mbps, 0.001 * received_mbps);
}

// The accuracy table's pulse row: the server paces 1,000 datagrams of 1,250
// bytes into each 500 ms window at 20 Mbit/s and logs what each window
// really was (a sender held up at a window's start catches up in a burst),
// so every kind 1 line must show that window's bytes over its first-to-last
// span within 1.5 %, and the final the same over all windows. The window
// durations add up to the final's.
TEST_F(PulseE2eTest, DownloadEveryWindowLineShowsWhatTheServerSent) {
#if defined(VARNO_EMULATED)
  // Under qemu-arm the receive times are the reading thread's: the kernel's
  // own are not passed on.
  constexpr double kLineBound = 0.03;
#else
  constexpr double kLineBound = 0.015;
#endif
  WriteConfig(R"({"LTE": {"maxUpSpeed": 20000, "maxDownSpeed": 20000}})");
  constexpr int kTime = 5;
  std::vector<varno_testing::ResultLine> lines = RunPulse(0, kTime, 3, 50);
  server_.Finish();
  const std::string log = storage_.Read("tsxxx.txt");
  const std::string served = server_.process().errText();
  std::vector<double> truth;  // Mbit/s of each window as sent
  long long sent_bytes = 0, sent_us = 0;
  for (size_t at = served.find("pulse-window"); at != std::string::npos;
       at = served.find("pulse-window", at + 1)) {
    unsigned window = 0;
    long long bytes = 0, us = 0;
    ASSERT_EQ(sscanf(served.c_str() + at, "pulse-window %u bytes=%lld first_to_last_us=%lld",
                     &window, &bytes, &us),
              3);
    ASSERT_GT(us, 0);
    truth.push_back(static_cast<double>(bytes) * 8.0 / static_cast<double>(us));
    sent_bytes += bytes;
    sent_us += us;
  }
  std::vector<varno_testing::ResultLine> progress = OfKind(lines, 1);
  ASSERT_EQ(truth.size(), static_cast<size_t>(kTime)) << served;
  ASSERT_EQ(progress.size(), truth.size()) << log;
  double worst = 0;
  for (size_t i = 0; i < progress.size(); ++i) {
    const double mbps = static_cast<double>(progress[i].speed) / 1e6;
    worst = std::max(worst, std::fabs(mbps - truth[i]) * 100.0 / truth[i]);
    EXPECT_NEAR(mbps, truth[i], kLineBound * truth[i])
        << "window " << i + 1 << " over " << progress[i].ms << " ms";
  }
  std::vector<varno_testing::ResultLine> finals = OfKind(lines, 2);
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_EQ(finals[0].ms, ClosedWindows().ms) << "the windows add up to the final";
  const double all = static_cast<double>(sent_bytes) * 8.0 / static_cast<double>(sent_us);
  EXPECT_NEAR(static_cast<double>(finals[0].speed) / 1e6, all, 0.015 * all);
  printf("pulse download, 20 Mbit/s: %zu lines, worst line %.3f %%\n", progress.size(), worst);
}

// The server ends the test right after its last window (--end-early): its
// summary comes as that window's end datagram reaches the client, while the
// window's last datagrams still wait to be analysed. Every window still gets
// its line with all its bytes, and the final is every byte received (on
// loopback: every byte the server sent, by its own count) over the
// windows' durations.
TEST_F(PulseE2eTest, DownloadFinalCountsTheLastWindowWhole) {
  varno_testing::ReferenceServer early{SERVER_PATH, 1,  "",
                                       "127.0.0.2", {}, {"--end-early", "--log-level", "debug"}};
  ASSERT_NE(early.port(), 0) << early.process().errText();
  WriteConfig(R"({"LTE": {"maxUpSpeed": 20000, "maxDownSpeed": 20000}})");
  constexpr int kTime = 3;
  std::vector<varno_testing::ResultLine> lines = RunPulse(0, kTime, 3, 50, early.port());
  early.Finish();
  const std::string served = early.process().errText();
  std::vector<long long> sent;  // bytes of each window as the server sent it
  for (size_t at = served.find("pulse-window"); at != std::string::npos;
       at = served.find("pulse-window", at + 1)) {
    unsigned window = 0;
    long long bytes = 0;
    ASSERT_EQ(sscanf(served.c_str() + at, "pulse-window %u bytes=%lld", &window, &bytes), 2);
    sent.push_back(bytes);
  }
  ASSERT_EQ(sent.size(), static_cast<size_t>(kTime)) << served;
  const std::string log = storage_.Read("tsxxx.txt");
  ASSERT_NE(log.find("EPacket_ServerSummary"), std::string::npos) << log;

  // The windows the client closed, with their bytes, and their lines.
  std::vector<long long> received;
  for (size_t at = log.find("bClear: "); at != std::string::npos;
       at = log.find("bClear: ", at + 1)) {
    int reported = 0;
    long long bytes = 0;
    ASSERT_EQ(sscanf(log.c_str() + at, "bClear: %d, speed:%*f, speed2:%*f, recvsize:%lld",
                     &reported, &bytes),
              2);
    EXPECT_EQ(reported, 1);
    received.push_back(bytes);
  }
  EXPECT_EQ(received, sent) << log;
  std::vector<varno_testing::ResultLine> progress = OfKind(lines, 1);
  ASSERT_EQ(progress.size(), sent.size()) << log;
  long long line_ms = 0;
  for (const auto& l : progress) line_ms += l.ms;
  std::vector<varno_testing::ResultLine> finals = OfKind(lines, 2);
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_EQ(lines.back().kind, 2) << "a line after the final";
  EXPECT_EQ(finals[0].totalMs, line_ms);
  long long all = 0;
  for (long long b : sent) all += b;
  ASSERT_GT(line_ms, 0);
  EXPECT_EQ(finals[0].average, static_cast<long long>(all / (line_ms / 1000.0) * 8.0));
}

TEST_F(PulseE2eTest, UploadPulsesComeBackAsServerRecords) {
  WriteConfig(R"({"lte": {"maxUpSpeed": 20000, "maxDownSpeed": 100000}})");
  std::vector<varno_testing::ResultLine> lines = RunPulse(1, 3, 3);
  std::vector<varno_testing::ResultLine> progress = OfKind(lines, 3);
  std::vector<double> mbps;
  for (const auto& l : progress)
    if (l.speed > 0) mbps.push_back(static_cast<double>(l.speed) / 1e6);
  ASSERT_GE(mbps.size(), 1u);
  EXPECT_NEAR(Median(mbps), 20.0, 2.0);  // the upload windows as the server measured them
  std::vector<varno_testing::ResultLine> finals = OfKind(lines, 5);
  ASSERT_EQ(finals.size(), 1u);
  EXPECT_NEAR(static_cast<double>(finals[0].speed) / 1e6, 20.0, 2.0);
  EXPECT_TRUE(OfKind(lines, 1).empty());
  server_.Finish();
  EXPECT_NE(server_.process().errText().find("finish=1"), std::string::npos)
      << server_.process().errText();
}

TEST_F(PulseE2eTest, NoConfigurationUploadSendsStartAndEndOnly) {
  std::vector<varno_testing::ResultLine> lines = RunPulse(1, 2, 3);
  ASSERT_EQ(OfKind(lines, 5).size(), 1u);
  server_.Finish();
  const std::string err = server_.process().errText();
  int starts = 0, ends = 0, data = -1, finish = 0;
  size_t at = err.find("pulse-upload type=1");
  ASSERT_NE(at, std::string::npos) << err;
  sscanf(err.c_str() + err.find("starts=", at), "starts=%d ends=%d data=%d", &starts, &ends, &data);
  sscanf(err.c_str() + err.find("finish=", at), "finish=%d", &finish);
  EXPECT_GE(starts, 2);
  EXPECT_EQ(ends, starts);
  EXPECT_EQ(data, 0);
  EXPECT_EQ(finish, 1);
}

// A server whose records of an upload-only test carry `type` 0 (the field
// is the server's; the test has no download windows that stand in for
// them): every record reaches the progress callback unchanged, in order,
// and the summary is the final as it came.
TEST(PulsePeerTest, UploadOnlyForwardsEveryServerRecord) {
  varno_testing::LoopbackListener peer;
  varno_testing::UdpSink sink(peer.port());
  ASSERT_TRUE(sink.bound());
  std::vector<wire::QosRecord> records(4);
  for (size_t i = 0; i < records.size(); ++i) {
    records[i].type = i % 2 == 0 ? 0 : 1;
    records[i].reportTime = 1000 + i;
    records[i].interval.bytes = 250000 * (i + 1);
    records[i].interval.durationMs = 100;
    records[i].total.bytes = 250000 * (i + 1) * (i + 2) / 2;
    records[i].total.durationMs = static_cast<uint32_t>(100 * (i + 1));
    records[i].packetsize = 1250;
  }
  const wire::QosRecord summary = records.back();  // type 0 too
  records.pop_back();
  std::atomic<bool> done{false};
  std::thread server([&] {
    const int fd = peer.Accept(10000);
    if (fd < 0) return;
    std::vector<uint8_t> hello;
    if (varno_testing::ReadFrame(fd, &hello, 5000) && hello.size() >= 4) {
      const uint32_t id = coding::GetU32(hello.data());
      auto send = [&](uint32_t command, const wire::QosRecord& r) {
        std::string body(wire::kServerHeaderSize + wire::kQosRecordSize, '\0');
        wire::ServerPacketHeader h;
        h.messageId = id;
        h.command = command;
        wire::EncodeServerHeader(h, reinterpret_cast<uint8_t*>(&body[0]));
        wire::EncodeQosRecord(r, reinterpret_cast<uint8_t*>(&body[wire::kServerHeaderSize]));
        std::vector<uint8_t> frame = varno_testing::Frame(body);
        varno_testing::WriteAll(fd, frame.data(), frame.size());
      };
      for (const wire::QosRecord& r : records) send(wire::EPacket_ServerQos, r);
      send(wire::EPacket_ServerSummary, summary);
    }
    while (!done.load()) {
      std::vector<uint8_t> ignored;
      if (!varno_testing::ReadFrame(fd, &ignored, 100)) {
        char byte;
        if (recv(fd, &byte, 1, MSG_DONTWAIT) == 0) break;
      }
    }
    close(fd);
  });
  TestOptions o;
  memset(&o, 0, sizeof(o));
  strcpy(o.server, "127.0.0.1");
  o.port = peer.port();
  o.time = 2;
  o.nodataflowtimeout = 3;
  o.packetsize = o.tcppacketsize = 1250;
  o.mode = 3;
  o.type = 1;
  {
    kinds::PulseTest test;
    EXPECT_TRUE(varno_testing::RunKind(test, engine::BuildTestParams(o, true), 2, 3));
  }
  done.store(true);
  server.join();
  varno_testing::KindRecords& run = varno_testing::KindRecords::Active();
  std::lock_guard<std::mutex> lock(run.mutex);
  auto same = [](const wire::QosRecord& a, const wire::QosRecord& b) {
    uint8_t x[wire::kQosRecordSize], y[wire::kQosRecordSize];
    wire::EncodeQosRecord(a, x);
    wire::EncodeQosRecord(b, y);
    return memcmp(x, y, sizeof(x)) == 0;
  };
  ASSERT_EQ(run.progress.size(), records.size());
  for (size_t i = 0; i < records.size(); ++i)
    EXPECT_TRUE(same(run.progress[i], records[i])) << "record " << i;
  ASSERT_TRUE(run.hasFinal);
  EXPECT_TRUE(same(run.final, summary));
}

}  // namespace
