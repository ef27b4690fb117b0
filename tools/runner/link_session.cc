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

#include "tools/linkemu/link_options.h"
#include "tools/runner/tied_child.h"

namespace runner {
namespace {

constexpr char kServerAddress[] = "10.78.0.2";  // varno-linkemu's server side

std::string IpTool() {
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
    if (access(path, X_OK) == 0) return path;
  return "ip";
}

// Starts `words` tied to this thread (see tied_child.h) with its standard
// output on a pipe (`*out`), and its standard error there too when
// `withStderr`, else on /dev/null. The pid, or 0 with `*error` set.
pid_t StartPiped(const std::vector<std::string>& words, bool withStderr, int deathSignal, int* out,
                 std::string* error) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + strerror(errno);
    return 0;
  }
  const int null_fd = withStderr ? -1 : open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t pid = StartTiedChild(words, p[1], withStderr ? p[1] : null_fd, deathSignal, error);
  if (null_fd >= 0) close(null_fd);
  close(p[1]);
  if (pid == 0) {
    close(p[0]);
    return 0;
  }
  *out = p[0];
  return pid;
}

struct Awaited {
  std::string line;    // the line looked for; empty when it did not come
  bool ended = false;  // the pipe ended first (the writer is gone)
  std::string seen;    // everything read
};

// Reads lines from `fd` until one starts with `prefix`, the time is up or
// the pipe ends.
Awaited WaitForLine(int fd, const std::string& prefix, int timeoutMs) {
  Awaited a;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    size_t start = 0, eol;
    while ((eol = a.seen.find('\n', start)) != std::string::npos) {
      if (a.seen.compare(start, prefix.size(), prefix) == 0) {
        a.line = a.seen.substr(start, eol - start);
        return a;
      }
      start = eol + 1;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    pollfd p = {fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return a;
    char buffer[1024];
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n <= 0) {
      a.ended = true;
      return a;
    }
    a.seen.append(buffer, static_cast<size_t>(n));
  }
}

std::string ReadAll(int fd) {
  std::string text;
  char buffer[1024];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof(buffer))) > 0) text.append(buffer, static_cast<size_t>(n));
  return text;
}

// Ends a child (SIGTERM; one already on its way out keeps its own status)
// and reaps it: its wait status, or -1 when there was none.
int StopChild(pid_t* pid) {
  if (*pid <= 0) return -1;
  kill(*pid, SIGTERM);
  int status = 0;
  while (waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  *pid = 0;
  return status;
}

std::string HowItEnded(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("was killed by ") + strsignal(WTERMSIG(status));
  return "ended";
}

// The emulator's last "error: " line, without the prefix.
std::string EmulatorError(const std::string& output) {
  std::string found;
  size_t start = 0, eol;
  while ((eol = output.find('\n', start)) != std::string::npos) {
    if (output.compare(start, 7, "error: ") == 0) found = output.substr(start + 7, eol - start - 7);
    start = eol + 1;
  }
  return found.empty() ? "no reason given" : found;
}

}  // namespace

LinkStatus LinkSession::Fail(LinkFault fault, const std::string& text) {
  Stop();
  return {fault, text};
}

LinkStatus LinkSession::Start(const std::string& preset, const std::string& binDir) {
  name_ = "vrun" + std::to_string(getpid());
  std::string error;
  // SIGTERM is the emulator's own way out, the one that removes its
  // namespaces. Its error lines share the pipe: they say why it failed.
  link_pid_ = StartPiped({binDir + "/varno-linkemu", "--preset", preset, "--name", name_}, true,
                         SIGTERM, &link_out_, &error);
  if (link_pid_ == 0) return Fail(LinkFault::kBroken, error);
  const Awaited ready = WaitForLine(link_out_, "ready ", 15000);
  if (ready.line.empty()) {
    if (!ready.ended) return Fail(LinkFault::kBroken, "varno-linkemu was not ready in 15 s");
    const int status = StopChild(&link_pid_);
    if (WIFEXITED(status) && WEXITSTATUS(status) == linkemu::kExitRefused)
      return Fail(LinkFault::kRefused,
                  "this machine refuses the emulated link: " + EmulatorError(ready.seen));
    return Fail(LinkFault::kBroken,
                "varno-linkemu " + HowItEnded(status) + ": " + EmulatorError(ready.seen));
  }
  // SIGKILL: nothing of the server outlives it, and its namespace goes
  // with the emulator. Its log (standard error) is not shown.
  server_pid_ = StartPiped({IpTool(), "netns", "exec", name_ + "-s", binDir + "/varno-server", "-a",
                            kServerAddress, "-p", "0", "--exit-after", "86400"},
                           false, SIGKILL, &server_out_, &error);
  if (server_pid_ == 0) return Fail(LinkFault::kBroken, error);
  const Awaited listening = WaitForLine(server_out_, "listening ", 10000);
  if (listening.line.empty()) {
    const std::string how =
        listening.ended ? HowItEnded(StopChild(&server_pid_)) : "did not listen within 10 s";
    return Fail(LinkFault::kBroken, "varno-server " + how + " in the link's server namespace");
  }
  server_.host = kServerAddress;
  server_.port = atoi(listening.line.c_str() + listening.line.rfind(':') + 1);
  home_ns_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int ns = open(("/run/netns/" + name_ + "-c").c_str(), O_RDONLY | O_CLOEXEC);
  const bool entered = home_ns_ >= 0 && ns >= 0 && setns(ns, CLONE_NEWNET) == 0;
  const int err = errno;
  if (ns >= 0) close(ns);
  if (!entered)
    return Fail(LinkFault::kBroken,
                std::string("cannot enter the link's client namespace: ") + strerror(err));
  return {};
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
  const int status = StopChild(&link_pid_);
  // SIGTERM ends a sound link with status 0.
  if (status != -1 && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) failed_ = true;
  std::string summary;
  if (link_out_ >= 0) {
    summary = ReadAll(link_out_);
    close(link_out_);
    link_out_ = -1;
  }
  // Only the emulator's closing lines ("up: ...", "down: ...") and errors.
  std::string out;
  size_t start = 0, eol;
  while ((eol = summary.find('\n', start)) != std::string::npos) {
    const std::string line = summary.substr(start, eol - start);
    if (line.rfind("up:", 0) == 0 || line.rfind("down:", 0) == 0 || line.rfind("error:", 0) == 0)
      out += line + "\n";
    start = eol + 1;
  }
  if (status != -1 && failed_) out += "varno-linkemu " + HowItEnded(status) + "\n";
  return out;
}

}  // namespace runner
