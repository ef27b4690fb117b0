// Keeps the libraries' host log, trace and printed lines off the runner's
// screen.
#ifndef VARNO_TOOLS_RUNNER_QUIET_STDERR_H_
#define VARNO_TOOLS_RUNNER_QUIET_STDERR_H_

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tools/runner/report.h"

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

// While alive, what a library prints on standard output (the FTP library's
// address lines) is appended to the file `log_path`, and the progress line
// goes to the screen through a stream of its own.
class StdoutToLog {
 public:
  StdoutToLog(const std::string& log_path, ProgressLine* progress) : progress_(progress) {
    fflush(stdout);
    const int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    saved_ = log_fd >= 0 ? dup(STDOUT_FILENO) : -1;
    if (saved_ >= 0) screen_ = fdopen(dup(saved_), "w");
    if (screen_ != nullptr && dup2(log_fd, STDOUT_FILENO) >= 0) {
      progress_->SetOutput(screen_);
    } else if (saved_ >= 0) {
      close(saved_);
      saved_ = -1;
    }
    if (log_fd >= 0) close(log_fd);
  }
  ~StdoutToLog() {
    if (saved_ < 0) {
      if (screen_ != nullptr) fclose(screen_);
      return;
    }
    fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    progress_->SetOutput(stdout);
    fclose(screen_);
  }
  StdoutToLog(const StdoutToLog&) = delete;
  StdoutToLog& operator=(const StdoutToLog&) = delete;

 private:
  ProgressLine* progress_;
  int saved_ = -1;
  FILE* screen_ = nullptr;
};

}  // namespace runner

#endif  // VARNO_TOOLS_RUNNER_QUIET_STDERR_H_
