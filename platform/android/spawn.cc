// posix_spawn arrived in bionic only with API level 28; the application
// supports older devices, so the child is started with fork and execv.
#include "platform/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

pid_t SpawnWithStdout(const std::vector<std::string>& words, int stdout_fd) {
  if (words.empty()) return 0;
  // Everything the child needs is prepared before fork: between fork and
  // exec only async-signal-safe calls are made.
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);

  // The exec's outcome comes back through a close-on-exec pipe: nothing
  // when it succeeded, the child's errno when it failed. Without it a missing
  // or unexecutable engine would count as started, unlike posix_spawn.
  int status_pipe[2];
  if (pipe2(status_pipe, O_CLOEXEC) != 0) return 0;
  pid_t pid = fork();
  if (pid < 0) {
    close(status_pipe[0]);
    close(status_pipe[1]);
    return 0;
  }
  if (pid == 0) {
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    for (int signo = 1; signo < NSIG; ++signo) {
      if (signo != SIGKILL && signo != SIGSTOP) sigaction(signo, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (stdout_fd == STDOUT_FILENO || dup2(stdout_fd, STDOUT_FILENO) == STDOUT_FILENO) {
      execv(argv[0], argv.data());
    }
    int child_errno = errno;
    ssize_t ignored = write(status_pipe[1], &child_errno, sizeof(child_errno));
    (void)ignored;
    _exit(127);
  }
  close(status_pipe[1]);
  int child_errno = 0;
  ssize_t n;
  while ((n = read(status_pipe[0], &child_errno, sizeof(child_errno))) < 0 && errno == EINTR) {
  }
  close(status_pipe[0]);
  if (n > 0) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return 0;
  }
  return pid;
}

}  // namespace platform
