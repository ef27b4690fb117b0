#include "tools/runner/tied_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace runner {

pid_t StartTiedChild(const std::vector<std::string>& words, int stdoutFd, int stderrFd,
                     int deathSignal, std::string* error) {
  if (words.empty()) {
    *error = "nothing to start";
    return 0;
  }
  // Everything the child needs is made before fork: between fork and exec
  // it calls only async-signal-safe functions.
  std::vector<char*> argv;
  for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  struct sigaction fallback = {};
  fallback.sa_handler = SIG_DFL;
  sigset_t none;
  sigemptyset(&none);
  // The exec's errno comes back on this pipe; it closes empty on success.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + strerror(errno);
    return 0;
  }
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // The runner ignores SIGPIPE, and an ignored signal survives exec.
    for (int s = 1; s < NSIG; ++s)
      if (s != SIGKILL && s != SIGSTOP) sigaction(s, &fallback, nullptr);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Set before the check: a parent that died before prctl would never
    // send the signal, and getppid() then names the process it went to.
    int err = 0;
    if (prctl(PR_SET_PDEATHSIG, deathSignal) != 0) err = errno;
    if (err == 0 && getppid() != parent) _exit(127);
    if (err == 0 && (dup2(stdoutFd, STDOUT_FILENO) < 0 || dup2(stderrFd, STDERR_FILENO) < 0))
      err = errno;
    if (err == 0) {
      execv(argv[0], argv.data());
      err = errno;
    }
    if (write(report[1], &err, sizeof(err)) < 0) _exit(127);
    _exit(127);
  }
  close(report[1]);
  if (pid < 0) {
    *error = std::string("fork: ") + strerror(errno);
    close(report[0]);
    return 0;
  }
  int err = 0;
  ssize_t n;
  while ((n = read(report[0], &err, sizeof(err))) < 0 && errno == EINTR) {
  }
  close(report[0]);
  if (n > 0) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    *error = "cannot start " + words[0] + ": " + strerror(err);
    return 0;
  }
  return pid;
}

}  // namespace runner
