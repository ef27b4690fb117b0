#include "engine/core/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/platform.h"

namespace engine {
namespace {

// Everything the handler needs, prepared before it can run.
char g_log_path[512];
long g_utc_offset_seconds = 0;

// The Android log is not safe to call from a signal handler (it may lock
// and allocate), so a relay thread writes the line there: the handler
// hands it over through a pipe and waits a bounded time for the relay's
// acknowledgement on a second pipe before it ends the process. read(),
// write() and poll() are all async-signal-safe.
constexpr int kRelayWaitMs = 500;
constexpr size_t kLineMax = 96;  // below PIPE_BUF: one write is one line
int g_to_relay[2] = {-1, -1};
int g_from_relay[2] = {-1, -1};

void* RelayThread(void*) {
  char line[kLineMax + 1];
  for (;;) {
    ssize_t n = read(g_to_relay[0], line, kLineMax);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return nullptr;
    line[n] = '\0';
    platform::AndroidLogWrite(platform::kLogDebug, "tslog", line);
    char done = 1;
    ssize_t ignored = write(g_from_relay[1], &done, 1);
    (void)ignored;
  }
}

// Starts the relay with both signals blocked, so that the handler never
// runs on the thread it waits for. False when it cannot run.
bool StartRelay() {
  if (pipe2(g_to_relay, O_CLOEXEC) != 0) return false;
  if (pipe2(g_from_relay, O_CLOEXEC) != 0) return false;
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  bool started = pthread_create(&thread, &attr, RelayThread, nullptr) == 0;
  pthread_attr_destroy(&attr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return started;
}

// Hands the line to the relay and waits for it a bounded time.
void RelayLine(const char* line, size_t length) {
  if (g_to_relay[1] < 0 || write(g_to_relay[1], line, length) != static_cast<ssize_t>(length)) {
    return;
  }
  pollfd p = {g_from_relay[0], POLLIN, 0};
  poll(&p, 1, kRelayWaitMs);
}

// Appends the decimal digits of `value` (at least `width` of them).
char* PutNumber(char* p, long value, int width) {
  char digits[24];
  int n = 0;
  bool negative = value < 0;
  unsigned long v =
      negative ? 0ul - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n < width) digits[n++] = '0';
  if (negative) *p++ = '-';
  while (n > 0) *p++ = digits[--n];
  return p;
}

void OnSignal(int signo) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  long local = static_cast<long>((now.tv_sec + g_utc_offset_seconds) % 86400);
  if (local < 0) local += 86400;
  char line[kLineMax];
  char* p = line;
  p = PutNumber(p, local / 3600, 2);
  *p++ = ':';
  p = PutNumber(p, local / 60 % 60, 2);
  *p++ = ':';
  p = PutNumber(p, local % 60, 2);
  *p++ = ':';
  p = PutNumber(p, now.tv_nsec / 1000, 3);
  static const char kMiddle[] = " [tslog] signal: ";
  memcpy(p, kMiddle, sizeof(kMiddle) - 1);
  p += sizeof(kMiddle) - 1;
  p = PutNumber(p, signo, 1);
  *p++ = '\n';
  size_t length = static_cast<size_t>(p - line);

  int fd = open(g_log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ssize_t ignored = write(fd, line, length);
    (void)ignored;
    close(fd);
  }
  RelayLine(line, length);
  // Result lines are flushed as they are printed, so nothing is lost by
  // skipping the stdio clean-up that exit() would run.
  _exit(0);
}

}  // namespace

void InstallSignalHandlers() {
  std::string path = platform::StorageDir() + "tsxxx.txt";
  strncpy(g_log_path, path.c_str(), sizeof(g_log_path) - 1);
  time_t t = time(nullptr);
  struct tm local;
  localtime_r(&t, &local);
  g_utc_offset_seconds = local.tm_gmtoff;

  if (!StartRelay()) {
    // The line still reaches the log file.
    for (int* fds : {g_to_relay, g_from_relay}) {
      for (int i = 0; i < 2; ++i) {
        if (fds[i] >= 0) close(fds[i]);
        fds[i] = -1;
      }
    }
  }

  struct sigaction action;
  memset(&action, 0, sizeof(action));
  action.sa_handler = OnSignal;
  // One handler at a time per thread: the other signal waits behind it.
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGTERM);
  sigaddset(&action.sa_mask, SIGALRM);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGALRM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

}  // namespace engine
