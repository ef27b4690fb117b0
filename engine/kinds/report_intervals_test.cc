// The progress records of the tests whose data is counted on other threads
// than the timer's: however long the report callback takes, every byte
// counted lands in exactly one interval, so the intervals add up to the
// running total, byte for byte and millisecond for millisecond.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/base/ts_clock.h"
#include "engine/kinds/tcp_download.h"
#include "engine/kinds/tcp_upload.h"
#include "engine/kinds/udp_download.h"
#include "engine/records/params.h"
#include "engine/testing/e2e_support.h"

namespace {

struct Seen {
  std::mutex mutex;
  std::vector<wire::QosRecord> records;
} g_seen;

void OnEvent(int user, int code, void* data) {}

// A slow consumer of the records: the data keeps flowing meanwhile.
void OnSlowProgress(int user, wire::QosRecord record) {
  TSSleep(300);
  std::lock_guard<std::mutex> lock(g_seen.mutex);
  g_seen.records.push_back(record);
}

size_t RecordCount() {
  std::lock_guard<std::mutex> lock(g_seen.mutex);
  return g_seen.records.size();
}

struct Case {
  const char* name;
  const char* address;  // the server's; UDP needs its own address
  int protocal;         // 1 TCP, 0 UDP
  int type;             // 0 download, 1 upload
  int conns;
  std::function<std::unique_ptr<engine::TestBase>()> make;
};

TEST(ReportIntervalsTest, IntervalsAddUpToTheTotalWhileReportsAreSlow) {
  const Case cases[] = {
      {"tcp upload, 1 connection", "127.0.0.1", 1, 1, 1,
       [] { return std::make_unique<kinds::TcpUploadTest>(); }},
      {"tcp upload, 4 connections", "127.0.0.1", 1, 1, 4,
       [] { return std::make_unique<kinds::TcpUploadTest>(); }},
      {"tcp download, 2 connections", "127.0.0.1", 1, 0, 2,
       [] { return std::make_unique<kinds::TcpDownloadTest>(); }},
      {"udp download", "127.0.0.2", 0, 0, 1,
       [] { return std::make_unique<kinds::UdpDownloadTest>(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(g_seen.mutex);
      g_seen.records.clear();
    }
    varno_testing::ServerProcess server(SERVER_PATH, c.address, {"--rate-cap", "50M"});
    ASSERT_GT(server.port, 0);
    engine::TestParams p;
    strcpy(p.server, c.address);
    p.port = p.port2 = server.port;
    p.time = p.time2 = 30;
    p.nodataflowtimeout = 30;
    p.protocal = c.protocal;
    p.type = c.type;
    p.threadcount = c.conns;
    p.packetsize = c.protocal == 1 ? 128000 : 1000;
    p.rate = 20000000;
    p.sendInterval = 1;
    std::unique_ptr<engine::TestBase> test = c.make();
    test->SetCallbacks(0, OnEvent, OnSlowProgress, nullptr);
    ASSERT_NE(test->InitConfig(p), -1);
    ASSERT_NE(test->DoTest(), -1);
    for (int i = 0; i < 300 && RecordCount() < 4; ++i) TSSleep(50);
    test->Stop(2);
    test.reset();
    server.Finish();

    std::lock_guard<std::mutex> lock(g_seen.mutex);
    ASSERT_GE(g_seen.records.size(), 4u);
    uint64_t bytes = 0, ms = 0;
    for (const wire::QosRecord& r : g_seen.records) {
      bytes += r.interval.bytes;
      ms += r.interval.durationMs;
      EXPECT_EQ(bytes, r.total.bytes);
      EXPECT_EQ(ms, r.total.durationMs);
    }
    EXPECT_GT(bytes, 0u);
  }
}

}  // namespace
