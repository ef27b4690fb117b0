// A child process started by a test from an argument list (no shell), in
// one of two ways:
//  - captured: standard output is read line by line, each line stamped with
//    the wall time it was read (lines(), WaitForLine()), standard error is
//    kept as text (errText()); used for the programs a test measures.
//    Destroying the object kills such a child at once (SIGKILL).
//  - logged: standard output and error are appended to a file, standard
//    input is /dev/null; used for helper servers. Destroying the object
//    stops such a child with SIGTERM (then SIGKILL, see Stop()).
// Either way the child is reaped and every reader thread joined before the
// object goes away, so no test leaves a child behind. To run a child inside
// a network namespace, start it with NetnsPair::In(ns, argv)
// (testing/netns_pair.h). One owner thread.
#ifndef VARNO_TESTING_CHILD_PROCESS_H_
#define VARNO_TESTING_CHILD_PROCESS_H_

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace varno_testing {

// Wall-clock milliseconds (the clock the captured lines are stamped with).
int64_t WallMs();

// A line of a captured child's standard output.
struct Line {
  int64_t atMs;  // when the test read it
  std::string text;
};

class ChildProcess {
 public:
  ChildProcess() = default;
  // Starts `argv` captured at once; see started().
  explicit ChildProcess(const std::vector<std::string>& argv) { Start(argv); }
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts argv[0] (a path) with the arguments, its output captured. False
  // when it cannot start or a child of this object still runs.
  bool Start(const std::vector<std::string>& argv);
  // Starts argv[0] (a path) with the arguments, its standard output and
  // error appended to `log_path`. False when the fork fails or a child of
  // this object still runs.
  bool Start(const std::vector<std::string>& argv, const std::string& log_path);

  bool started() const { return pid_ > 0; }
  // The running child's id; -1 once it has been reaped.
  pid_t pid() const { return reaped_ ? -1 : pid_; }
  // Wall ms at the start.
  int64_t startMs() const { return start_ms_; }
  // True while the child has not exited (reaps it when it has).
  bool Running();
  // Sends `signo` to the child while it has not been reaped.
  void Signal(int signo);
  // The wait status, or -1 after `timeout_ms` (the child is then killed).
  int Wait(int timeout_ms);
  // SIGTERM, up to `grace_ms` for it to exit, then SIGKILL (at once when
  // `grace_ms` is 0 or less); always reaps.
  void Stop(int grace_ms = 5000);
  // Start to exit; the exit is seen as the end of its standard output
  // (captured children).
  int64_t elapsedMs() const { return (out_closed_ms_ > 0 ? out_closed_ms_ : end_ms_) - start_ms_; }

  // Captured children: waits until a stdout line satisfies `pred`; returns
  // it (empty text when none came within `timeout_ms`).
  Line WaitForLine(const std::function<bool(const std::string&)>& pred, int timeout_ms);
  std::vector<Line> lines();
  std::string errText();

 private:
  bool Spawn(const std::vector<std::string>& argv, const std::string* log_path);
  void Pump(int fd, bool is_out);
  void Reaped(int status);
  void JoinReaders();

  pid_t pid_ = -1;
  int status_ = -1;
  bool reaped_ = false;
  int stop_grace_ms_ = 0;  // what the destructor gives the child
  int64_t start_ms_ = 0, end_ms_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Line> lines_;
  std::string err_;
  bool out_closed_ = false;
  int64_t out_closed_ms_ = 0;
  std::thread out_reader_, err_reader_;
};

}  // namespace varno_testing

#endif  // VARNO_TESTING_CHILD_PROCESS_H_
