// The launcher as a process owner, against the stub engine: many stops in
// the middle of runs, engines that cannot start or flood their output, and
// server texts written to break out of the argument list.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/records/result_records.h"
#include "launcher/launcher_api.h"
#include "launcher/testing/stub_dir.h"
#include "platform/platform.h"
#include "testing/process_counts.h"
#include "testing/time_scale.h"

namespace {

using Clock = std::chrono::steady_clock;
using varno_testing::CountChildren;
using varno_testing::OpenFds;
using varno_testing::ProcessExists;
using varno_testing::Settles;
using varno_testing::StubDir;
using varno_testing::Threads;

// The interval speeds of the kind-1 reports, in arrival order.
std::mutex g_mutex;
std::vector<int64_t> g_speeds;

int32_t Record(int32_t kind, const void* record, int32_t) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_speeds.push_back(kind == 1 ? static_cast<const DownloadProgressReport*>(record)->intervalSpeed
                               : -kind);
  return 0;
}

std::vector<int64_t> TakeSpeeds() {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::vector<int64_t> out;
  out.swap(g_speeds);
  return out;
}

TestOptions Options(const char* server = "127.0.0.1") {
  TestOptions o;
  memset(&o, 0, sizeof(o));
  strncpy(o.server, server, sizeof(o.server) - 1);
  o.port = 5001;
  o.time = 3;
  o.nodataflowtimeout = 2;
  o.threadcount = 1;
  o.protocal = 1;
  return o;
}

// AddressSanitizer holds freed memory back for a while (every logged piece
// adds to it), so the resident size says nothing under it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

bool FileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

bool WaitForFile(const std::string& path, int timeout_ms) {
  return Settles([&] { return FileExists(path); }, timeout_ms);
}

class LauncherProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TakeSpeeds();
    std::string logs = stub_.path() + "/sdcard/";
    mkdir(logs.c_str(), 0700);
    platform::SetStorageDirForTesting(logs);
  }
  StubDir stub_;
};

// 200 runs, each stopped while the engine hangs after printing three
// results: the start calls return within 500 ms of the stop, the three
// results arrive in order (they were in the pipe before the kill), and the
// process ends with the descriptors, threads and children it started with.
// Every tenth run is stopped twice at once.
TEST_F(LauncherProcessTest, TwoHundredStopsMidRun) {
  const std::string mark = stub_.path() + "/printed";
  stub_.WriteScript({"out tstp::1::1::1000::1::1000", "out tstp::1::2::1000::2::2000",
                     "out tstp::1::3::1000::3::3000", "mark printed", "hang"});
  TestOptions o = Options();
  // One run first, so that lazily opened files (the log) are open already.
  std::thread warm([&] { UP301(stub_.path().c_str(), &o, Record, 0); });
  ASSERT_TRUE(WaitForFile(mark, 10000));
  UP302();
  warm.join();
  const int fds = OpenFds();
  const int threads = Threads();

  // Returns later than 500 ms after the stop; a few are allowed for a
  // machine that runs many tests at once.
  int late = 0;
  // Later than this is a start call that hangs: 2 s on an idle machine,
  // scaled for this run, and three times that under qemu-arm (one return
  // there took 2.7 s on two busy cores).
#if defined(VARNO_EMULATED)
  const int64_t kHungMs = 3 * varno_testing::ScaledMs(2000);
#else
  const int64_t kHungMs = varno_testing::ScaledMs(2000);
#endif
  int64_t slowest_ms = 0;
  for (int i = 0; i < 200; ++i) {
    SCOPED_TRACE("run " + std::to_string(i));
    unlink(mark.c_str());
    TakeSpeeds();
    std::atomic<int64_t> returned_at{0};
    std::thread run([&] {
      EXPECT_EQ(UP301(stub_.path().c_str(), &o, Record, 0), 0);
      returned_at = Clock::now().time_since_epoch().count();
    });
    ASSERT_TRUE(WaitForFile(mark, 10000));
    const auto stop_at = Clock::now();
    if (i % 10 == 0) {
      std::thread second([] { EXPECT_EQ(UP302(), 0); });
      EXPECT_EQ(UP302(), 0);
      second.join();
    } else {
      EXPECT_EQ(UP302(), 0);
    }
    run.join();
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           Clock::duration(returned_at.load()) - stop_at.time_since_epoch())
                           .count();
    slowest_ms = std::max(slowest_ms, ms);
    late += ms > 500 ? 1 : 0;
    EXPECT_LE(ms, kHungMs) << "start call hung after the stop";
    EXPECT_EQ(TakeSpeeds(), (std::vector<int64_t>{1, 2, 3}));
    EXPECT_EQ(CountChildren(), 0) << "engine not reaped";
  }
  RecordProperty("slowest_return_ms", static_cast<int>(slowest_ms));
  EXPECT_LE(late, 10) << "slowest " << slowest_ms << " ms";
  EXPECT_EQ(UP302(), 0);  // idle again
  EXPECT_TRUE(Settles([&] { return OpenFds() == fds; })) << OpenFds() << " vs " << fds;
  // A leak adds threads. Fewer is no fault: a thread still ending from the
  // warm-up run (or, under qemu-arm, one of the emulator's own) may have
  // been counted at the start.
  EXPECT_TRUE(Settles([&] { return Threads() <= threads; })) << Threads() << " vs " << threads;
}

// An engine file that cannot be executed in every way it can happen: the
// start call logs its finish, returns 0 at once and reports nothing.
TEST_F(LauncherProcessTest, EngineThatCannotBeExecuted) {
  struct Case {
    const char* name;
    void (*prepare)(const std::string& engine);
  } cases[] = {
      {"missing", [](const std::string& e) { unlink(e.c_str()); }},
      {"not executable",
       [](const std::string& e) {
         unlink(e.c_str());
         FILE* f = fopen(e.c_str(), "w");
         fputs("#!/bin/true\n", f);
         fclose(f);
         chmod(e.c_str(), 0644);
       }},
      {"a directory",
       [](const std::string& e) {
         unlink(e.c_str());
         mkdir(e.c_str(), 0755);
       }},
      {"dangling link",
       [](const std::string& e) {
         unlink(e.c_str());
         symlink("/nonexistent/engine", e.c_str());
       }},
      {"empty file",
       [](const std::string& e) {
         unlink(e.c_str());
         FILE* f = fopen(e.c_str(), "w");
         fclose(f);
         chmod(e.c_str(), 0755);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StubDir dir;
    const std::string engine = dir.path() + "/libvarnokex.so";
    c.prepare(engine);
    TestOptions o = Options();
    const auto start = Clock::now();
    EXPECT_EQ(UP301(dir.path().c_str(), &o, Record, 0), 0);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(TakeSpeeds().empty());
    EXPECT_EQ(CountChildren(), 0);
    rmdir(engine.c_str());
  }
  // No directory at all: the engine path is "/libvarnokex.so".
  TestOptions o = Options();
  EXPECT_EQ(UP301("", &o, Record, 0), 0);
  EXPECT_EQ(UP302(), 0);
}

// An engine that writes 10 MB without a newline: the launcher reads it in
// 127-byte pieces (1 ms apart), holds none of it, reports nothing, and a stop
// still ends the run at once. The engine meanwhile waits on the full pipe.
TEST_F(LauncherProcessTest, TenMegabytesWithoutNewline) {
  stub_.WriteScript({"flood 10485760", "out tstp::1::7::1000::7::1000", "hang"});
  TestOptions o = Options();
  const long rss_before = varno_testing::StatusKb("VmRSS");
  std::atomic<bool> returned{false};
  std::thread run([&] {
    EXPECT_EQ(UP301(stub_.path().c_str(), &o, Record, 0), 0);
    returned = true;
  });
  const pid_t engine = stub_.WaitForPid(10000);
  ASSERT_NE(engine, 0);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_FALSE(returned);
  EXPECT_TRUE(ProcessExists(engine));
  const long rss_growth_kb = varno_testing::StatusKb("VmRSS") - rss_before;
  if (!kSanitized) {
    EXPECT_LT(rss_growth_kb, 4096) << "the launcher keeps the output";
  }
  const auto stop_at = Clock::now();
  EXPECT_EQ(UP302(), 0);
  run.join();
  // What is left in the pipe (at most its 64 KiB) is still read piece by
  // piece after the kill.
  EXPECT_LT(Clock::now() - stop_at, std::chrono::seconds(3));
  EXPECT_TRUE(TakeSpeeds().empty());
  EXPECT_EQ(CountChildren(), 0);
}

// Server texts written to escape a shell command line reach the engine as
// one argument word each, through every start call, and run nothing: none
// of the sentinel files they would create exists afterwards.
TEST_F(LauncherProcessTest, HostileServerTextIsOneArgumentAndRunsNothing) {
  // Relative sentinel names land in the working directory, which the stub
  // engine (and a shell it might have been run by) shares with this test.
  ASSERT_EQ(chdir(stub_.path().c_str()), 0);
  const std::vector<std::string> texts = {
      "1.2.3.4; touch S1", "$(touch S2)",        "`touch S3`", "'\"; touch S4; echo \"'",
      "a b\nc\ntouch S5",  "x && touch S6 || :", "|touch S7",  "-s 1.2.3.4 -p 1",
      "1.2.3.4 > S8",      "\\$(touch S9)\\",
  };
  stub_.WriteScript({});
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    ASSERT_LT(text.size(), 32u);
    TestOptions single = Options(text.c_str());
    PfmLaunchParams pulse;
    memset(&pulse, 0, sizeof(pulse));
    strcpy(pulse.server, text.c_str());
    MultiLaunchParams multi;
    memset(&multi, 0, sizeof(multi));
    multi.count = 2;
    strcpy(multi.servers[0].address, text.c_str());
    strcpy(multi.servers[1].address, text.c_str());

    stub_.ClearRun();
    EXPECT_EQ(UP301(stub_.path().c_str(), &single, Record, 0), 0);
    std::vector<std::string> words = stub_.ReadArgv();
    ASSERT_EQ(words.size(), 23u);
    EXPECT_EQ(words[1], "-s");
    EXPECT_EQ(words[2], text);

    stub_.ClearRun();
    EXPECT_EQ(UP401(stub_.path().c_str(), &pulse, Record, 0), 0);
    words = stub_.ReadArgv();
    ASSERT_EQ(words.size(), 27u);
    EXPECT_EQ(words[2], text);

    stub_.ClearRun();
    EXPECT_EQ(UP501(stub_.path().c_str(), &multi, Record, 0), 0);
    words = stub_.ReadArgv();
    ASSERT_EQ(words.size(), 14u + 2 * 6u);
    EXPECT_EQ(words[17], text);
    EXPECT_EQ(words[23], text);
  }
  for (int i = 1; i <= 9; ++i) {
    EXPECT_FALSE(FileExists("S" + std::to_string(i))) << "S" << i;
    EXPECT_FALSE(FileExists("/tmp/S" + std::to_string(i))) << "/tmp/S" << i;
  }
  EXPECT_EQ(CountChildren(), 0);
}

}  // namespace
