#include "launcher/engine_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "engine/base/ts_clock.h"
#include "platform/mutex.h"
#include "platform/spawn.h"

namespace launcher {
namespace {

// The child of the run in progress. `pid` is 0 when no unreaped child
// exists; it is set right after the spawn and cleared by the reap, both
// under `mutex`, and KillEngine signals only under `mutex`.
struct ChildState {
  ts::Mutex mutex;
  pid_t pid GUARDED_BY(mutex) = 0;
};

// Plain statics: the library may be unloaded and loaded again, and each
// load must give its state back.
ChildState& Child() {
  static ChildState state;
  return state;
}

// Serialises runs: the module keeps one pipe and one child.
ts::Mutex& RunMutex() {
  static ts::Mutex mutex;
  return mutex;
}

// The read end of the running engine's output; touched only by the thread
// that holds the run lock.
FILE* g_pipe GUARDED_BY(RunMutex()) = nullptr;

// Reads the output in pieces until end of file.
void ReadPieces(FILE* stream, const PieceHandler& on_piece) {
  char piece[kLinePieceSize];
  for (;;) {
    if (fgets(piece, sizeof(piece), stream) == nullptr) {
      if (ferror(stream) && errno == EINTR) {
        clearerr(stream);
        continue;
      }
      return;
    }
    if (on_piece) on_piece(piece, strlen(piece));
    TSSleep(1);
  }
}

// Waits for the child to exit without reaping it (so its pid cannot be
// reused while KillEngine might still signal it), then reaps it and clears
// the pid under the child lock.
void WaitAndReap(pid_t pid) {
  siginfo_t info;
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  ChildState& child = Child();
  ts::MutexLock lock(&child.mutex);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // ECHILD (someone else reaped it) also ends the child's record here.
  child.pid = 0;
}

}  // namespace

bool RunEngine(const std::vector<std::string>& words, const PieceHandler& on_piece) {
  if (words.empty()) return false;
  ts::MutexLock run(&RunMutex());
  if (g_pipe != nullptr) {
    fclose(g_pipe);
    g_pipe = nullptr;
  }
  // Close-on-exec, so that no other child of this process (another thread
  // may spawn at the same time) inherits the pipe and holds its end open.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;

  pid_t pid = 0;
  {
    ChildState& child = Child();
    ts::MutexLock lock(&child.mutex);
    pid = platform::SpawnWithStdout(words, fds[1]);
    child.pid = pid;
  }
  close(fds[1]);
  if (pid == 0) {
    close(fds[0]);
    return false;
  }

  g_pipe = fdopen(fds[0], "r");
  if (g_pipe == nullptr) {
    close(fds[0]);  // the child then ends on SIGPIPE or by itself
  } else {
    ReadPieces(g_pipe, on_piece);
    fclose(g_pipe);
    g_pipe = nullptr;
  }
  WaitAndReap(pid);
  return true;
}

bool KillEngine() {
  ChildState& child = Child();
  ts::MutexLock lock(&child.mutex);
  if (child.pid == 0) return false;
  return kill(child.pid, SIGKILL) == 0;
}

}  // namespace launcher
