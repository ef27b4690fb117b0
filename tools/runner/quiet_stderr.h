// Keeps the libraries' host log and trace output off the runner's screen.
#ifndef VARNO_TOOLS_RUNNER_QUIET_STDERR_H_
#define VARNO_TOOLS_RUNNER_QUIET_STDERR_H_

#include <fcntl.h>
#include <unistd.h>

namespace runner {

// While alive, standard error goes to /dev/null: the launcher and the
// engine it starts write their host log there, and the HTTP library its
// transfer trace, which would tear up the progress line. Log files are
// still written.
class QuietStderr {
 public:
  QuietStderr() : saved_(dup(STDERR_FILENO)) {
    int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved_ >= 0 && null_fd >= 0) dup2(null_fd, STDERR_FILENO);
    if (null_fd >= 0) close(null_fd);
  }
  ~QuietStderr() {
    if (saved_ >= 0) {
      dup2(saved_, STDERR_FILENO);
      close(saved_);
    }
  }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  int saved_;
};

}  // namespace runner

#endif  // VARNO_TOOLS_RUNNER_QUIET_STDERR_H_
