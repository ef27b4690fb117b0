#include "engine/core/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>

#include "platform/platform.h"

namespace engine {
namespace {

// Everything the handler needs, prepared before it can run.
char g_log_path[512];
long g_utc_offset_seconds = 0;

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
  char line[96];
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

  ssize_t ignored = write(STDERR_FILENO, line, length);
  int fd = open(g_log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ignored = write(fd, line, length);
    close(fd);
  }
  (void)ignored;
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

  struct sigaction action;
  memset(&action, 0, sizeof(action));
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGALRM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

}  // namespace engine
