// Runs the engine executable as the launcher does and checks that any
// command line ends with status 0 and without result lines when no test can
// run.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace {

struct RunResult {
  int status = -1;
  std::string out;
};

// Starts the engine with `args`; optionally sends `signo` once it has
// printed nothing for `signal_after_ms`.
RunResult RunEngine(const std::vector<std::string>& args, int signo = 0) {
  std::vector<std::string> words = {ENGINE_PATH};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  int pipefd[2];
  EXPECT_EQ(pipe(pipefd), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipefd[0]);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, ENGINE_PATH, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(pipefd[1]);
  if (signo != 0) {
    usleep(300 * 1000);  // the handler is installed right at the start
    kill(pid, signo);
  }
  RunResult result;
  char buf[256];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof(buf))) > 0) result.out.append(buf, n);
  close(pipefd[0]);
  waitpid(pid, &result.status, 0);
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

TEST(EngineMainTest, TermSignalEndsWithStatusZero) {
  for (int signo : {SIGTERM, SIGALRM}) {
    RunResult r = RunEngine({"-t", "60", "-n", "60"}, signo);
    ExpectCleanExit(r);
  }
}

}  // namespace
