// UP501 with the real engine against three varno-server instances on
// loopback: the multi-server download's result lines come back as records,
// and every server serves its own connections.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/records/result_records.h"
#include "engine/testing/e2e_support.h"
#include "engine/testing/reference_server.h"
#include "launcher/launcher_api.h"
#include "platform/platform.h"

namespace {

// One report copied out of the callback; average and ms stay 0 where the record's kind does not
// supply them.
struct Seen {
  int32_t kind;
  int64_t average;
  int32_t ms;
};
std::mutex g_mutex;
std::vector<Seen> g_seen;

// Copies the numbers out at once, because the record is valid only during the call. Returning 0
// lets the test run on, where -1 would ask for its end.
int32_t Record(int32_t kind, const void* record, int32_t user) {
  Seen s{kind, 0, 0};
  if (kind == 1) {
    auto* r = static_cast<const DownloadProgressReport*>(record);
    s.average = r->averageSpeed;
  } else if (kind == 2) {
    auto* r = static_cast<const DownloadFinalReport*>(record);
    s.average = r->averageSpeed;
    s.ms = r->durationMs;
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  g_seen.push_back(s);
  return 0;
}

TEST(LauncherMultiChainTest, DownloadFromThreeServers) {
  varno_testing::TempDir dir;
  std::string log_dir = dir.path() + "/sdcard/";
  mkdir(log_dir.c_str(), 0700);
  platform::SetStorageDirForTesting(log_dir);
  std::vector<std::unique_ptr<varno_testing::ReferenceServer>> servers;
  MultiLaunchParams m;
  memset(&m, 0, sizeof(m));
  m.type = 0;
  m.count = 3;
  m.time = 3;
  m.nodataflowtimeout = 3;
  m.threadcount = 2;
  for (int i = 0; i < 3; ++i) {
    servers.push_back(std::make_unique<varno_testing::ReferenceServer>(SERVER_PATH, 1, "50M"));
    ASSERT_GT(servers.back()->port(), 0);
    m.servers[i].port = servers.back()->port();
    strcpy(m.servers[i].address, "127.0.0.1");
  }
  // The launcher runs "<dir>/libvarnokex.so".
  const std::string engine_path = ENGINE_PATH;
  const std::string engine_dir = engine_path.substr(0, engine_path.rfind('/'));
  int64_t start = varno_testing::WallMs();
  EXPECT_EQ(UP501(engine_dir.c_str(), &m, Record, 0), 0);
  // 1 s warm-up, 3 s measured, the engine's poll and grace.
  EXPECT_LT(varno_testing::WallMs() - start, 15000);

  std::vector<Seen> seen;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    seen = g_seen;
  }
  ASSERT_GE(seen.size(), 3u);
  for (size_t i = 0; i + 1 < seen.size(); ++i) {
    EXPECT_EQ(seen[i].kind, 1);
    EXPECT_GT(seen[i].average, 0);
  }
  EXPECT_EQ(seen.back().kind, 2);
  // The test's 3 s, ended at a tick of its timer: late by that and by the
  // wait for a core, which a busy or sanitized run lengthens.
  EXPECT_GE(seen.back().ms, 2800);
  EXPECT_LE(seen.back().ms, 3000 + varno_testing::ScaledMs(200));
  // Six connections capped at 50 Mbit/s each.
  EXPECT_GT(seen.back().average, 100000000);
  EXPECT_LT(seen.back().average, 330000000);
  for (auto& s : servers) {
    std::vector<varno_testing::PortConnection> served = s->Finish();
    ASSERT_EQ(served.size(), 2u);
    for (const varno_testing::PortConnection& c : served)
      EXPECT_GT(c.connection.bytesSent, 1000000);
  }
}

}  // namespace
