#include "tools/runner/link_session.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "platform/spawn.h"
#include "tools/runner/quiet_stderr.h"

namespace runner {
namespace {

constexpr char kServerAddress[] = "10.78.0.2";  // varno-linkemu's server side

std::string IpTool() {
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
    if (access(path, X_OK) == 0) return path;
  return "ip";
}

// Starts `words` with its standard output on a pipe; the pid, 0 on failure.
pid_t Start(const std::vector<std::string>& words, int* out) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return 0;
  const pid_t pid = platform::SpawnWithStdout(words, p[1]);
  close(p[1]);
  if (pid == 0) {
    close(p[0]);
    return 0;
  }
  *out = p[0];
  return pid;
}

// Reads lines from `fd` until one starts with `prefix` (returned) or the
// time is up or the pipe ends (empty string).
std::string WaitForLine(int fd, const std::string& prefix, int timeoutMs) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    size_t start = 0, eol;
    while ((eol = text.find('\n', start)) != std::string::npos) {
      if (text.compare(start, prefix.size(), prefix) == 0) return text.substr(start, eol - start);
      start = eol + 1;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    pollfd p = {fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return "";
    char buffer[1024];
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n <= 0) return "";
    text.append(buffer, static_cast<size_t>(n));
  }
}

std::string ReadAll(int fd) {
  std::string text;
  char buffer[1024];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof(buffer))) > 0) text.append(buffer, static_cast<size_t>(n));
  return text;
}

void StopChild(pid_t* pid) {
  if (*pid <= 0) return;
  kill(*pid, SIGTERM);
  int status = 0;
  while (waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  *pid = 0;
}

}  // namespace

std::string LinkSession::Start(const std::string& preset, const std::string& binDir) {
  name_ = "vrun" + std::to_string(getpid());
  // The emulator's and the server's own lines stay off the screen.
  QuietStderr quiet;
  link_pid_ =
      runner::Start({binDir + "/varno-linkemu", "--preset", preset, "--name", name_}, &link_out_);
  if (link_pid_ == 0) return "cannot start " + binDir + "/varno-linkemu";
  if (WaitForLine(link_out_, "ready ", 15000).empty()) {
    Stop();
    return "the emulated link did not start (network namespaces need root and must be "
           "allowed here)";
  }
  const std::string serverNs = name_ + "-s";
  server_pid_ = runner::Start({IpTool(), "netns", "exec", serverNs, binDir + "/varno-server", "-a",
                               kServerAddress, "-p", "0", "--exit-after", "86400"},
                              &server_out_);
  const std::string listening = WaitForLine(server_out_, "listening ", 10000);
  if (server_pid_ == 0 || listening.empty()) {
    Stop();
    return "varno-server did not start in the link's server namespace";
  }
  server_.host = kServerAddress;
  server_.port = atoi(listening.c_str() + listening.rfind(':') + 1);
  home_ns_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int ns = open(("/run/netns/" + name_ + "-c").c_str(), O_RDONLY | O_CLOEXEC);
  const bool entered = home_ns_ >= 0 && ns >= 0 && setns(ns, CLONE_NEWNET) == 0;
  if (ns >= 0) close(ns);
  if (!entered) {
    Stop();
    return std::string("cannot enter the link's client namespace: ") + strerror(errno);
  }
  return "";
}

std::string LinkSession::Stop() {
  if (home_ns_ >= 0) {
    setns(home_ns_, CLONE_NEWNET);
    close(home_ns_);
    home_ns_ = -1;
  }
  StopChild(&server_pid_);
  if (server_out_ >= 0) close(server_out_);
  server_out_ = -1;
  StopChild(&link_pid_);
  std::string summary;
  if (link_out_ >= 0) {
    summary = ReadAll(link_out_);
    close(link_out_);
    link_out_ = -1;
  }
  // Only the emulator's closing lines ("up: ...", "down: ...").
  std::string out;
  size_t start = 0, eol;
  while ((eol = summary.find('\n', start)) != std::string::npos) {
    const std::string line = summary.substr(start, eol - start);
    if (line.rfind("up:", 0) == 0 || line.rfind("down:", 0) == 0) out += line + "\n";
    start = eol + 1;
  }
  return out;
}

}  // namespace runner
