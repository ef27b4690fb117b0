// Runs the engine executable as the launcher does and checks that any
// command line ends with status 0 and without result lines when no test can
// run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;  // the host's stand-in for the Android log
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Starts the engine with `args`; optionally sends `signo` once the engine
// has logged its first option, which it parses after installing its
// handlers.
RunResult RunEngine(const std::vector<std::string>& args, int signo = 0) {
  std::vector<std::string> words = {ENGINE_PATH};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  int pipefd[2];
  EXPECT_EQ(pipe(pipefd), 0);
  char err_path[] = "/tmp/engine_main_test_errXXXXXX";
  int err_fd = mkstemp(err_path);
  EXPECT_GE(err_fd, 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipefd[0]);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, ENGINE_PATH, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(pipefd[1]);
  close(err_fd);
  if (signo != 0) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ReadFile(err_path).find("option [") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, signo);
  }
  RunResult result;
  char buf[256];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof(buf))) > 0) result.out.append(buf, n);
  close(pipefd[0]);
  waitpid(pid, &result.status, 0);
  result.err = ReadFile(err_path);
  unlink(err_path);
  return result;
}

void ExpectCleanExit(const RunResult& r) {
  ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
  EXPECT_EQ(WEXITSTATUS(r.status), 0);
  EXPECT_EQ(r.out, "");
}

TEST(EngineMainTest, BadCommandLinesExitZero) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"-s"},
      {"-s", std::string(5000, 'x'), "-t", "1", "-n", "0"},
      {"-t", "99999999999", "-n", "-99999999999"},
      {"-t", "0", "-n", "0", "-zz", "1", "-q", "2"},
      {"-t", "0", "-n", "0", "-p"},
      {"-u", "7", "-d", "9", "-t", "0", "-n", "0"},
      {"-multi", "12", "-s", "127.0.0.1"},
      {"-multi", "-3", "-s", "127.0.0.1"},
      {"-type", "5", "-public", "-multi"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.empty() ? std::string("(none)") : args[0]);
    ExpectCleanExit(RunEngine(args));
  }
}

// The signal's line reaches the Android log (standard error on a host)
// in the log's own form, as every other line does.
TEST(EngineMainTest, TermSignalEndsWithStatusZeroAndLogsTheSignal) {
  for (int signo : {SIGTERM, SIGALRM}) {
    SCOPED_TRACE(signo);
    RunResult r = RunEngine({"-t", "60", "-n", "60"}, signo);
    ExpectCleanExit(r);
    const std::string line = "[tslog] signal: " + std::to_string(signo) + "\n";
    size_t at = r.err.find(line);
    ASSERT_NE(at, std::string::npos) << r.err;
    size_t start = r.err.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    EXPECT_EQ(r.err.compare(start, 7, "tslog: "), 0) << r.err.substr(start);
  }
}

}  // namespace
