// The bridge's process-wide state and the run of one engine test.
//
// Thread contract:
// - init/uninit (any Java thread) replace or drop the bound launcher under
//   the binding lock; a run and UPJ02 hold their own shared reference to it,
//   so uninit during a run unloads the launcher only after the run.
// - A start method runs on its Java thread for the whole test and holds the
//   run lock: one test at a time (a second start waits for the first).
// - The launcher calls the report callback on the start method's thread; the
//   poll thread (attached to the JVM, joined by the start method) makes every
//   Java call of results; UPJ02 runs on another Java thread and only sets the
//   stop flag, closes the mailbox (which lets the poll thread go at once) and
//   calls the launcher's stop.
#ifndef VARNO_BRIDGES_UDP_BRIDGE_STATE_H_
#define VARNO_BRIDGES_UDP_BRIDGE_STATE_H_

#include <jni.h>

#include <functional>
#include <memory>
#include <optional>

#include "bridges/common/jni_support.h"
#include "bridges/udp/bound_library.h"
#include "platform/mutex.h"

namespace bridge::udp {

// Loads the launcher at `path` in place of the bound one. 1 when it was
// loaded and all four entry points were found; else 0, and no launcher is
// bound any more.
int Init(const char* path);
// Drops the bound launcher.
void UnInit();
// The bound launcher, or null.
std::shared_ptr<const LauncherLibrary> BoundLauncher();
// UPJ02: sets the stop flag and calls the launcher's stop. 0 without a
// bound launcher.
int32_t Stop();

// One engine test, from a start method's call to its return.
class TestRun {
 public:
  // Does nothing further (ok() false) without a bound launcher. Otherwise
  // takes the run lock, keeps a global reference to `self` and logs
  // `start_line`.
  TestRun(JNIEnv* env, jobject self, const char* start_line);
  ~TestRun();
  TestRun(const TestRun&) = delete;
  TestRun& operator=(const TestRun&) = delete;

  bool ok() const { return launcher_ != nullptr && server_obj_ != nullptr; }
  const LauncherLibrary& launcher() const { return *launcher_; }

  // Clears the stop flag and the mailbox, starts the poll thread, calls
  // `launch(report)` (which blocks in the launcher for the whole test; an
  // exception from it is logged as `exception_line`), then closes the
  // mailbox and waits for the poll thread.
  void Run(const char* exception_line, const std::function<void(ReportCallback)>& launch);

 private:
  std::shared_ptr<const LauncherLibrary> launcher_;
  std::optional<ts::MutexLock> run_lock_;  // the run lock, taken when a launcher is bound
  std::unique_ptr<GlobalRef> server_obj_;
};

}  // namespace bridge::udp

#endif  // VARNO_BRIDGES_UDP_BRIDGE_STATE_H_
