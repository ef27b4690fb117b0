// Test helper: a pair of network namespaces joined by a veth link, for
// fault-injection tests. The client side holds 10.77.0.1, the server side
// 10.77.0.2 (a /30 of its own in every pair: the namespaces are separate
// networks). Names carry this process's id and a counter, so tests running
// at the same time never share one. Faults are made with nftables rules and
// tc qdiscs inside a namespace; every command is started from an argument
// list (no shell). Needs root; where namespaces are refused the pair is not
// ok() and tests skip with its error(), unless VARNO_REQUIRE_NETNS is set
// (CI sets it), which turns the skip into a failure.
#ifndef VARNO_TESTING_NETNS_PAIR_H_
#define VARNO_TESTING_NETNS_PAIR_H_

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace varno_testing {

// Full path of a system tool ("ip", "nft", "tc"); the name itself when not
// found in the usual directories.
inline std::string Tool(const std::string& name) {
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    std::string path = dir + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return name;
}

// Runs `argv` to its end with its output (standard output and error) in
// `*output`; the exit status, or -1 when it could not start or ran longer
// than `timeout_ms` (it is then killed).
inline int Run(const std::vector<std::string>& argv, std::string* output = nullptr,
               int timeout_ms = 10000) {
  int out[2];
  if (argv.empty() || pipe2(out, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    if (output != nullptr) *output = "cannot start " + argv[0];
    return -1;
  }
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  bool timed_out = false;
  for (;;) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    pollfd p = {out[0], POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) == 0) {
      timed_out = true;
      break;
    }
    char buffer[4096];
    ssize_t n = read(out[0], buffer, sizeof(buffer));
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(out[0]);
  if (timed_out) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (output != nullptr) *output = text;
  if (timed_out || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

class NetnsPair {
 public:
  NetnsPair() {
    static std::atomic<int> counter{0};
    const std::string id = std::to_string(getpid()) + "x" + std::to_string(counter++);
    client_ = "varno-" + id + "-c";
    server_ = "varno-" + id + "-s";
    client_if_ = "vc" + id;  // at most 15 characters: "vc" + 7 + "x" + 3
    server_if_ = "vs" + id;
    const std::string ip = Tool("ip");
    const std::vector<std::vector<std::string>> steps = {
        {ip, "netns", "add", client_},
        {ip, "netns", "add", server_},
        {ip, "link", "add", client_if_, "netns", client_, "type", "veth", "peer", "name",
         server_if_, "netns", server_},
        {ip, "-n", client_, "addr", "add", clientAddress() + "/30", "dev", client_if_},
        {ip, "-n", server_, "addr", "add", serverAddress() + "/30", "dev", server_if_},
        {ip, "-n", client_, "link", "set", "lo", "up"},
        {ip, "-n", server_, "link", "set", "lo", "up"},
        {ip, "-n", client_, "link", "set", client_if_, "up"},
        {ip, "-n", server_, "link", "set", server_if_, "up"},
    };
    for (const auto& step : steps) {
      std::string output;
      if (Run(step, &output) != 0) {
        error_ = "network namespaces refused (" + step[1] + " " + step[2] + "): " + output;
        return;
      }
      if (step[1] == "netns") ++created_;
    }
    ok_ = true;
  }
  ~NetnsPair() {
    // Deleting a namespace removes its end of the veth link, and the other.
    const std::string ip = Tool("ip");
    if (created_ > 1) Run({ip, "netns", "del", server_});
    if (created_ > 0) Run({ip, "netns", "del", client_});
  }
  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  const std::string& client() const { return client_; }
  const std::string& server() const { return server_; }
  const std::string& clientIf() const { return client_if_; }
  const std::string& serverIf() const { return server_if_; }
  static std::string clientAddress() { return "10.77.0.1"; }
  static std::string serverAddress() { return "10.77.0.2"; }

  // `argv` as a command that runs inside namespace `ns` (same process id:
  // "ip netns exec" replaces itself with the program).
  static std::vector<std::string> In(const std::string& ns, std::vector<std::string> argv) {
    argv.insert(argv.begin(), {Tool("ip"), "netns", "exec", ns});
    return argv;
  }
  // Runs a tool inside `ns`; its output goes to `*output`. True on exit 0.
  static bool RunIn(const std::string& ns, std::vector<std::string> argv,
                    std::string* output = nullptr) {
    argv[0] = Tool(argv[0]);
    return Run(In(ns, std::move(argv)), output) == 0;
  }

 private:
  std::string client_, server_, client_if_, server_if_;
  std::string error_;
  int created_ = 0;
  bool ok_ = false;
};

}  // namespace varno_testing

// Skips the test (or fails it when VARNO_REQUIRE_NETNS is set, as in CI)
// when `thing` (anything with ok() and error()) could not be made; `what`
// says what this machine lacks.
#define VARNO_NEED_NAMESPACED(thing, what)                                     \
  do {                                                                         \
    if (!(thing).ok()) {                                                       \
      if (getenv("VARNO_REQUIRE_NETNS") != nullptr) FAIL() << (thing).error(); \
      GTEST_SKIP() << "skipped: " << (what) << ": " << (thing).error();        \
    }                                                                          \
  } while (0)

// The same for a namespace pair.
#define VARNO_NEED_NETNS(pair) \
  VARNO_NEED_NAMESPACED(pair, "this machine refuses network namespaces")

#endif  // VARNO_TESTING_NETNS_PAIR_H_
