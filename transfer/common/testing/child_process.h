// A helper server process started by a test: fork/exec with its output in
// files, stopped with SIGTERM (then SIGKILL) and reaped by the destructor, so
// no test leaves a child behind. One owner thread.
#ifndef VARNO_TRANSFER_COMMON_TESTING_CHILD_PROCESS_H_
#define VARNO_TRANSFER_COMMON_TESTING_CHILD_PROCESS_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace testing_support {

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess() { Stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts argv[0] (a path) with the arguments; standard output and error are
  // appended to `log_path`. False when the fork fails or a child runs already.
  bool Start(const std::vector<std::string>& argv, const std::string& log_path);
  // True while the child has not exited (reaps it when it has).
  bool Running();
  // SIGTERM, up to `grace_ms` for it to exit, then SIGKILL; always reaps.
  void Stop(int grace_ms = 5000);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Waits up to `timeout_ms` until a TCP connect to 127.0.0.1:`port` succeeds.
bool WaitForTcpPort(int port, int timeout_ms);
// A port that was free on 127.0.0.1 a moment ago (bound to port 0 and closed).
// Servers that cannot report their own port retry with a new one on failure.
int PickFreePort();

}  // namespace testing_support

#endif  // VARNO_TRANSFER_COMMON_TESTING_CHILD_PROCESS_H_
