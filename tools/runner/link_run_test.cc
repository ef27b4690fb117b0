// varno-runner --link as a process: what its exit status says when the
// link cannot be made, and that a runner killed mid-run (SIGKILL, no
// handler of its own runs) leaves no emulator, server or namespace behind.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "testing/child_process.h"
#include "testing/netns_pair.h"
#include "testing/temp_dir.h"
#include "testing/time_scale.h"

namespace {

using varno_testing::ChildProcess;
using varno_testing::ScaledMs;

// The directory of the runner, where it finds varno-linkemu and varno-server.
std::string OutDir() {
  const std::string runner = RUNNER_PATH;
  return runner.substr(0, runner.rfind('/'));
}

bool ExitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

// The names `ip netns list` shows.
std::vector<std::string> Namespaces() {
  std::string out;
  varno_testing::Run({varno_testing::Tool("ip"), "netns", "list"}, &out);
  std::vector<std::string> names;
  size_t start = 0, eol;
  while ((eol = out.find('\n', start)) != std::string::npos) {
    const std::string line = out.substr(start, eol - start);
    names.push_back(line.substr(0, line.find(' ')));
    start = eol + 1;
  }
  return names;
}

bool Listed(const std::string& ns) {
  for (const std::string& n : Namespaces())
    if (n == ns) return true;
  return false;
}

// The children of `parent` with their names (/proc/PID/comm).
std::vector<std::pair<pid_t, std::string>> ChildrenOf(pid_t parent) {
  std::vector<std::pair<pid_t, std::string>> out;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* e = readdir(proc)) {
    const pid_t pid = atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // "PID (NAME) STATE PPID ...": the name may hold spaces.
    const size_t close = line.rfind(')');
    if (close == std::string::npos || close + 4 >= line.size()) continue;
    if (atoi(line.c_str() + close + 4) != parent) continue;
    out.emplace_back(pid, line.substr(line.find('(') + 1, close - line.find('(') - 1));
  }
  closedir(proc);
  return out;
}

// A runner whose link cannot be made must say which kind of failure it is:
// 3 only where the machine refuses namespaces (scripts may skip that), 1
// for an emulator that is missing or fails (never skipped).
TEST(RunnerLink, ExitStatusTellsRefusedFromBroken) {
  varno_testing::TempDir noEmulator, failingEmulator;
  ASSERT_EQ(symlink("/bin/false", (failingEmulator.path() + "/varno-linkemu").c_str()), 0);
  // Without CAP_SYS_ADMIN in its bounding set even root cannot create a
  // network namespace: a container that does not allow them.
  const std::vector<std::string> refused =
      geteuid() == 0
          ? std::vector<std::string>{varno_testing::Tool("setpriv"), "--bounding-set", "-sys_admin"}
          : std::vector<std::string>{};
  struct {
    const char* name;
    std::vector<std::string> prefix;
    std::string libDir;
    int status;
    const char* message;
  } cases[] = {
      {"no emulator in --lib-dir", {}, noEmulator.path(), 1, "cannot start"},
      {"an emulator that fails", {}, failingEmulator.path(), 1, "exited with status 1"},
      {"namespaces refused", refused, OutDir(), 3, "refuses the emulated link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = c.prefix;
    for (const char* w : {RUNNER_PATH, "tcp-down", "--link", "lte", "--time", "1", "--quiet"})
      argv.push_back(w);
    argv.insert(argv.end(), {"--lib-dir", c.libDir});
    if (!c.prefix.empty()) {
      // setpriv itself needs CAP_SETPCAP to shrink the bounding set.
      std::vector<std::string> probe = c.prefix;
      probe.push_back("/bin/true");
      std::string why;
      if (varno_testing::Run(probe, &why) != 0) GTEST_SKIP() << "skipped: setpriv fails: " << why;
    }
    ChildProcess runner(argv);
    const std::string prefix = "vrun" + std::to_string(runner.pid());
    const int status = runner.Wait(ScaledMs(30000));
    EXPECT_TRUE(ExitedWith(status, c.status)) << "status " << status << ": " << runner.errText();
    EXPECT_NE(runner.errText().find(c.message), std::string::npos) << runner.errText();
    EXPECT_FALSE(Listed(prefix + "-c") || Listed(prefix + "-s"));
  }
}

// pidfd_open(2): a descriptor of a process that becomes readable when it
// ends, whoever its parent is by then.
int PidFd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

bool EndsWithin(int pidfd, int timeoutMs) {
  pollfd p = {pidfd, POLLIN, 0};
  return poll(&p, 1, timeoutMs) == 1;
}

TEST(RunnerLink, KilledRunnerTakesItsLinkWithIt) {
  // Orphans of the runner come to this process, which reaps them and sees
  // how they ended.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  ChildProcess runner({RUNNER_PATH, "tcp-down", "--link", "lte", "--time", "60", "--quiet"});
  ASSERT_TRUE(runner.started());
  const pid_t runnerPid = runner.pid();
  const varno_testing::Line up = runner.WaitForLine(
      [](const std::string& t) { return t.rfind("emulated link ", 0) == 0; }, ScaledMs(30000));
  if (up.text.empty()) {
    const int status = runner.Wait(ScaledMs(10000));
    // Refused namespaces: a skip here, a failure in CI (as VARNO_NEED_NETNS).
    if (ExitedWith(status, 3) && getenv("VARNO_REQUIRE_NETNS") == nullptr)
      GTEST_SKIP() << "skipped: this machine refuses network namespaces: " << runner.errText();
    FAIL() << "the link did not come up (status " << status << "): " << runner.errText();
  }
  const std::string prefix = "vrun" + std::to_string(runnerPid);
  ASSERT_TRUE(Listed(prefix + "-c") && Listed(prefix + "-s"));

  pid_t emulator = 0, server = 0;
  for (const auto& [pid, name] : ChildrenOf(runnerPid)) {
    if (name == "varno-linkemu") emulator = pid;
    if (name == "varno-server") server = pid;
  }
  ASSERT_GT(emulator, 0);
  ASSERT_GT(server, 0);
  const int emulatorFd = PidFd(emulator), serverFd = PidFd(server);
  ASSERT_GE(emulatorFd, 0) << strerror(errno);
  ASSERT_GE(serverFd, 0) << strerror(errno);

  runner.Signal(SIGKILL);
  runner.Wait(ScaledMs(10000));
  EXPECT_TRUE(EndsWithin(emulatorFd, ScaledMs(15000))) << "the emulator outlived the runner";
  EXPECT_TRUE(EndsWithin(serverFd, ScaledMs(15000))) << "the server outlived the runner";
  // Reaped here once ended; killed first should one still run.
  const auto reap = [](pid_t pid, int pidfd) {
    if (!EndsWithin(pidfd, 0)) kill(pid, SIGKILL);
    int status = -1;
    waitpid(pid, &status, 0);
    close(pidfd);
    return status;
  };
  const int emulatorStatus = reap(emulator, emulatorFd);
  reap(server, serverFd);
  // The emulator took its signal as an order to stop: it removed its
  // namespaces and exited, rather than being killed where it stood.
  EXPECT_TRUE(ExitedWith(emulatorStatus, 0)) << "emulator status " << emulatorStatus;
  EXPECT_FALSE(Listed(prefix + "-c"));
  EXPECT_FALSE(Listed(prefix + "-s"));
  for (const std::string& ns : {prefix + "-c", prefix + "-s"})
    if (Listed(ns)) varno_testing::Run({varno_testing::Tool("ip"), "netns", "del", ns});
}

}  // namespace
