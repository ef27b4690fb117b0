// The launcher's start and stop calls against the stub engine: the words the
// engine receives, the records its lines become, its log lines, and the stop
// by process id.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/records/result_records.h"
#include "launcher/launcher_api.h"
#include "launcher/testing/stub_dir.h"
#include "platform/platform.h"

extern char** environ;

namespace {

using varno_testing::CountChildren;
using varno_testing::ProcessExists;
using varno_testing::StubDir;

// What the report callback saw: kind and the two speed/time pairs as the
// bridge reads them.
struct Seen {
  int32_t kind;
  int64_t speed;
  int64_t average;
  int32_t user;
};

std::mutex g_mutex;
std::condition_variable g_cv;
std::vector<Seen> g_seen;

int32_t Record(int32_t kind, const void* record, int32_t user) {
  Seen s{kind, 0, 0, user};
  if (kind == 1) {
    auto* r = static_cast<const DownloadProgressReport*>(record);
    s.speed = r->intervalSpeed;
    s.average = r->averageSpeed;
  } else if (kind == 2) {
    auto* r = static_cast<const DownloadFinalReport*>(record);
    s.speed = s.average = r->averageSpeed;
  } else if (kind == 3) {
    auto* r = static_cast<const UploadProgressReport*>(record);
    s.speed = r->second.intervalSpeed;
    s.average = r->second.averageSpeed;
  } else if (kind == 5) {
    auto* r = static_cast<const UploadFinalReport*>(record);
    s.speed = s.average = r->averageSpeed2;
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  g_seen.push_back(s);
  g_cv.notify_all();
  return 0;
}

class LauncherRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_seen.clear();
    log_dir_ = stub_.path() + "/sdcard/";
    mkdir(log_dir_.c_str(), 0700);
    platform::SetStorageDirForTesting(log_dir_);
  }

  std::vector<Seen> Reports() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_seen;
  }

  bool WaitForReports(size_t n, int timeout_ms) {
    std::unique_lock<std::mutex> lock(g_mutex);
    return g_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                         [&] { return g_seen.size() >= n; });
  }

  std::string Log() const {
    std::ifstream in(log_dir_ + "tsxxx.txt");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  int32_t RunSingle(const TestOptions& o) { return UP301(stub_.path().c_str(), &o, Record, 7); }

  static TestOptions Options() {
    TestOptions o;
    memset(&o, 0, sizeof(o));
    strcpy(o.server, "127.0.0.1");
    o.port = 5001;
    o.time = 3;
    o.nodataflowtimeout = 2;
    o.tcpwinsize = 64;
    o.threadcount = 1;
    o.packetsize = 1400;
    o.protocal = 1;
    o.bandwidth = -1;
    return o;
  }

  StubDir stub_;
  std::string log_dir_;
};

TEST_F(LauncherRunTest, SingleRunReportsEveryResultLineInOrder) {
  stub_.WriteScript({"out main", "out tstp::1::800000::1000::400000::1000", "out not a result",
                     "out tstp::1::900000::1000::500000::2000", "out tstp::2::0::0::600000::3000"});
  TestOptions o = Options();
  strcpy(o.server, "a b;$(x)");
  EXPECT_EQ(RunSingle(o), 0);

  std::vector<std::string> want = {stub_.path() + "/libvarnokex.so",
                                   "-s",
                                   "a b;$(x)",
                                   "-p",
                                   "5001",
                                   "-t",
                                   "3",
                                   "-n",
                                   "2",
                                   "-w",
                                   "64",
                                   "-P",
                                   "1",
                                   "-l",
                                   "1400",
                                   "-m",
                                   "0",
                                   "-u",
                                   "1",
                                   "-d",
                                   "0",
                                   "-b",
                                   "-1"};
  EXPECT_EQ(stub_.ReadArgv(), want);

  auto seen = Reports();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].kind, 1);
  EXPECT_EQ(seen[0].speed, 800000);
  EXPECT_EQ(seen[0].average, 400000);
  EXPECT_EQ(seen[0].user, 7);
  EXPECT_EQ(seen[1].speed, 900000);
  EXPECT_EQ(seen[2].kind, 2);
  EXPECT_EQ(seen[2].average, 600000);

  std::string log = Log();
  size_t start = log.find("fun:UP301, compile info: ");
  size_t params = log.find(
      "mode:0, protocal:1, time:3, nodataflowtimeout:2, packetsize:1400, "
      "bandwidth:-1, threadcount:1");
  size_t command = log.find("start main, params:" + stub_.path() +
                            "/libvarnokex.so -s a b;$(x) -p 5001 -t 3 -n 2 -w 64 -P 1 -l 1400 "
                            "-m 0 -u 1 -d 0 -b -1");
  size_t read = log.find("read: not a result");
  size_t finish = log.find("main2 finish");
  ASSERT_NE(start, std::string::npos);
  ASSERT_NE(params, std::string::npos);
  ASSERT_NE(command, std::string::npos);
  ASSERT_NE(read, std::string::npos);
  ASSERT_NE(finish, std::string::npos);
  EXPECT_LT(start, params);
  EXPECT_LT(params, command);
  EXPECT_LT(command, read);
  EXPECT_LT(read, finish);
}

TEST_F(LauncherRunTest, PulseAndMultiCommandLines) {
  PfmLaunchParams p;
  memset(&p, 0, sizeof(p));
  strcpy(p.server, "127.0.0.2");
  p.port = 6000;
  p.bandwidth = 5000000000LL;
  p.time = 4;
  p.nodataflowtimeout = 4;
  p.direction = 1;
  p.packetsize = 1200;
  p.downsample = 3;
  p.upsample = 4;
  p.nettype = 1;
  p.tcpwinsize = 32;
  EXPECT_EQ(UP401(stub_.path().c_str(), &p, Record, 0), 0);
  std::vector<std::string> pulse = {stub_.path() + "/libvarnokex.so",
                                    "-s",
                                    "127.0.0.2",
                                    "-p",
                                    "6000",
                                    "-t",
                                    "4",
                                    "-n",
                                    "4",
                                    "-l",
                                    "1200",
                                    "-m",
                                    "3",
                                    "-u",
                                    "0",
                                    "-d",
                                    "1",
                                    "-b",
                                    "5000000000",
                                    "-w",
                                    "32",
                                    "-D",
                                    "3",
                                    "-U",
                                    "4",
                                    "-T",
                                    "1"};
  EXPECT_EQ(stub_.ReadArgv(), pulse);
  EXPECT_NE(Log().find("start main, params:\n" + stub_.path() + "/libvarnokex.so -s 127.0.0.2"),
            std::string::npos);
  EXPECT_NE(Log().find("PFM time:4, nodataflowtimeout:4, packetsize:1200, bandwidth:5000000000, "
                       "tcpwinsize:32, direction:1\n, downsample:3, upsample:4"),
            std::string::npos);

  MultiLaunchParams m;
  memset(&m, 0, sizeof(m));
  m.type = 0;
  m.count = 2;
  strcpy(m.servers[0].address, "127.0.0.1");
  m.servers[0].port = 5001;
  strcpy(m.servers[1].address, "127.0.0.3");
  m.servers[1].port = 5002;
  m.time = 2;
  m.nodataflowtimeout = 2;
  m.threadcount = 3;
  m.tcpwinsize = 16;
  m.packetsize = 1000;
  EXPECT_EQ(UP501(stub_.path().c_str(), &m, Record, 0), 0);
  std::vector<std::string> multi = {stub_.path() + "/libvarnokex.so",
                                    "-type",
                                    "0",
                                    "-public",
                                    "-t",
                                    "2",
                                    "-n",
                                    "2",
                                    "-w",
                                    "16",
                                    "-P",
                                    "3",
                                    "-l",
                                    "1000",
                                    "-multi",
                                    "0",
                                    "-s",
                                    "127.0.0.1",
                                    "-p",
                                    "5001",
                                    "-multi",
                                    "1",
                                    "-s",
                                    "127.0.0.3",
                                    "-p",
                                    "5002"};
  EXPECT_EQ(stub_.ReadArgv(), multi);
  EXPECT_NE(Log().find("fun:UP501, compile info: "), std::string::npos);
  EXPECT_NE(Log().find("-multi 1 -s 127.0.0.3 -p 5002 \n"), std::string::npos);
  EXPECT_NE(Log().find("main finish"), std::string::npos);

  EXPECT_EQ(UP301(stub_.path().c_str(), nullptr, Record, 0), -1);
  EXPECT_EQ(UP401(stub_.path().c_str(), nullptr, Record, 0), -1);
  EXPECT_EQ(UP501(stub_.path().c_str(), nullptr, Record, 0), -1);
}

// The engine's output in its different shapes; every start call returns 0
// after the engine has exited and been reaped.
TEST_F(LauncherRunTest, OutputShapes) {
  const std::string tstp = "tstp::1::111::1000::222::1000";
  struct Case {
    const char* name;
    std::vector<std::string> script;
    std::vector<int64_t> speeds;  // interval speeds reported, in order
  } cases[] = {
      {"nothing", {}, {}},
      {"no tstp", {"out hello", "out world"}, {}},
      {"tstp inside the line", {"out x " + tstp, "out read: tstp"}, {}},
      // 300 characters: the first 127-byte piece carries the whole result.
      {"long result line", {"out " + tstp + std::string(300 - tstp.size(), 'z')}, {111}},
      // "tstp" only after the first piece: that piece starts mid-line.
      {"tstp past 127", {"out " + std::string(130, 'a') + tstp}, {}},
      {"long line then result", {"out " + std::string(1000, 'q'), "out " + tstp}, {111}},
      {"last line without newline", {"raw " + tstp}, {111}},
      {"crash after a line", {"out " + tstp, "crash", "out tstp::1::5::5::5::5"}, {111}},
      {"exit status 3", {"out " + tstp, "exit 3"}, {111}},
      {"output closed before exit", {"out " + tstp, "closeout", "sleep 300"}, {111}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_seen.clear();
    }
    stub_.ClearRun();
    stub_.WriteScript(c.script);
    EXPECT_EQ(RunSingle(Options()), 0);
    std::vector<int64_t> speeds;
    for (const auto& s : Reports()) speeds.push_back(s.speed);
    EXPECT_EQ(speeds, c.speeds);
    pid_t pid = stub_.WaitForPid(1000);
    ASSERT_NE(pid, 0);
    EXPECT_FALSE(ProcessExists(pid)) << "engine not reaped";
  }
  EXPECT_EQ(CountChildren(), 0);
}

TEST_F(LauncherRunTest, MissingEngineReturnsZeroWithoutReports) {
  StubDir empty;
  unlink((empty.path() + "/libvarnokex.so").c_str());
  TestOptions o = Options();
  EXPECT_EQ(UP301(empty.path().c_str(), &o, Record, 0), 0);
  EXPECT_TRUE(Reports().empty());
  EXPECT_NE(Log().find("main2 finish"), std::string::npos);
  EXPECT_EQ(Log().find("read: "), std::string::npos);
  const char* words[] = {"/nonexistent/libvarnokex.so", nullptr};
  EXPECT_EQ(execmd(words), 0);
  EXPECT_EQ(execmd(nullptr), 0);
}

// Starts an unrelated process from a file of the same name, as another run
// or another app's copy would be.
pid_t StartBystander(const StubDir& dir) {
  dir.WriteScript({"hang"});
  std::string path = dir.path() + "/libvarnokex.so";
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
  EXPECT_NE(dir.WaitForPid(10000), 0);
  return pid;
}

void StopBystander(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// UP302 kills the engine this launcher started, by its process id: the
// blocked start call returns, the engine is gone and reaped, results already
// printed were delivered, and a process that merely shares the engine's file
// name lives on.
TEST_F(LauncherRunTest, StopKillsOnlyTheEngineItStarted) {
  StubDir other;
  pid_t bystander = StartBystander(other);

  EXPECT_EQ(UP302(), 0);  // nothing running: nothing happens
  EXPECT_TRUE(ProcessExists(bystander));

  stub_.WriteScript({"out tstp::1::111::1000::222::1000", "hang"});
  std::atomic<bool> returned{false};
  std::thread run([&] {
    RunSingle(Options());
    returned = true;
  });
  ASSERT_TRUE(WaitForReports(1, 20000));
  pid_t engine = stub_.WaitForPid(1000);
  ASSERT_NE(engine, 0);
  EXPECT_FALSE(returned);

  EXPECT_EQ(UP302(), 0);
  run.join();
  EXPECT_TRUE(returned);
  EXPECT_FALSE(ProcessExists(engine)) << "killed engine left as a zombie or alive";
  EXPECT_TRUE(ProcessExists(bystander)) << "stop hit a process it did not start";
  EXPECT_EQ(Reports().size(), 1u);

  std::string log = Log();
  size_t user_stop = log.find("EUdpStopType_UserStop", log.find("tstp::1::111"));
  size_t up302 = log.find("UP302\n", user_stop);
  size_t end = log.find("UP302 end", up302);
  EXPECT_NE(user_stop, std::string::npos);
  EXPECT_NE(up302, std::string::npos);
  EXPECT_NE(end, std::string::npos);

  StopBystander(bystander);
  EXPECT_EQ(CountChildren(), 0);
}

// UP302 racing with runs that start and end by themselves: no kill reaches a
// process outside the run (the bystander), and every engine is reaped.
TEST_F(LauncherRunTest, StopRacingWithShortRuns) {
  StubDir other;
  pid_t bystander = StartBystander(other);
  stub_.WriteScript({"out tstp::1::1::1::1::1"});
  std::atomic<bool> done{false};
  std::thread stopper([&] {
    while (!done) {
      UP302();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  for (int i = 0; i < 40; ++i) EXPECT_EQ(RunSingle(Options()), 0);
  done = true;
  stopper.join();
  EXPECT_TRUE(ProcessExists(bystander));
  StopBystander(bystander);
  EXPECT_EQ(CountChildren(), 0);
}

}  // namespace
