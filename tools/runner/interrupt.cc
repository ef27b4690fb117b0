#include "tools/runner/interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "platform/mutex.h"

namespace runner {
namespace {

std::atomic<bool> g_interrupted{false};
int g_wake[2] = {-1, -1};
// Guards g_stop and g_stopping. The stopper runs without it: the watcher
// marks it running, and a StopOnInterrupt going away waits for the mark to
// clear before what the stopper touches goes.
ts::Mutex g_stop_mutex;
ts::CondVar g_stopped;
std::function<void()> g_stop GUARDED_BY(g_stop_mutex);
bool g_stopping GUARDED_BY(g_stop_mutex) = false;

void OnSignal(int) {
  const int saved = errno;
  if (g_interrupted.exchange(true)) _exit(130);
  const char c = 1;
  if (write(g_wake[1], &c, 1) < 0) {
  }
  errno = saved;
}

// Byte 1: a signal came; 0: the watch ends.
void Watch() EXCLUDES(g_stop_mutex) {
  char c = 0;
  while (read(g_wake[0], &c, 1) < 0 && errno == EINTR) {
  }
  if (c != 1) return;
  std::function<void()> stop;
  {
    ts::MutexLock lock(&g_stop_mutex);
    if (!g_stop) return;
    stop = g_stop;
    g_stopping = true;
  }
  stop();
  ts::MutexLock lock(&g_stop_mutex);
  g_stopping = false;
  g_stopped.NotifyAll();
}

}  // namespace

InterruptWatch::InterruptWatch() {
  if (pipe2(g_wake, O_CLOEXEC) != 0) return;
  watcher_ = std::thread(Watch);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

InterruptWatch::~InterruptWatch() {
  if (!watcher_.joinable()) return;
  const char c = 0;
  if (write(g_wake[1], &c, 1) < 0) {
  }
  watcher_.join();
}

bool Interrupted() { return g_interrupted.load(); }

StopOnInterrupt::StopOnInterrupt(std::function<void()> stop) {
  {
    ts::MutexLock lock(&g_stop_mutex);
    g_stop = stop;
  }
  // A signal that came before: the watcher has been and gone.
  if (g_interrupted.load()) stop();
}

StopOnInterrupt::~StopOnInterrupt() {
  ts::MutexLock lock(&g_stop_mutex);
  g_stop = nullptr;
  g_stopped.Wait(lock, []() REQUIRES(g_stop_mutex) { return !g_stopping; });
}

}  // namespace runner
