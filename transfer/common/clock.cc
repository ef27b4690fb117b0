#include "transfer/common/clock.h"

#include <sys/time.h>

#include <cerrno>
#include <ctime>

#include "platform/mutex.h"

namespace xfer {
namespace {

// tzset() rewrites the C library's time-zone globals; readers in this module
// take this lock around it so two readings never see a half-written zone.
ts::Mutex& ZoneMutex() {
  static ts::Mutex* mu = new ts::Mutex();
  return *mu;
}

}  // namespace

int64_t LocalOffsetSeconds(int64_t unix_seconds) {
  ts::MutexLock lock(&ZoneMutex());
  tzset();
  // `timezone` is the standard time's offset in seconds west of UTC.
  int64_t offset = -static_cast<int64_t>(timezone);
  time_t now = static_cast<time_t>(unix_seconds);
  struct tm local {};
  if (localtime_r(&now, &local) != nullptr && local.tm_isdst > 0) offset += 3600;
  return offset;
}

int64_t LocalMsFrom(int64_t unix_seconds, int64_t micros, int64_t offset_seconds) {
  DateTime t = DateTime::FromUnixMicros(unix_seconds * 1000000 + micros);
  return t.PlusSeconds(offset_seconds).UnixMicros() / 1000;
}

int64_t NowMs() {
  struct timeval tv {};
  gettimeofday(&tv, nullptr);
  return LocalMsFrom(tv.tv_sec, tv.tv_usec, LocalOffsetSeconds(tv.tv_sec));
}

void SleepMs(int32_t ms) {
  if (ms <= 0) return;
  // ms x 1000 microseconds, in 64 bits so long sleeps do not wrap.
  const int64_t micros = static_cast<int64_t>(ms) * 1000;
  struct timespec left {};
  left.tv_sec = static_cast<time_t>(micros / 1000000);
  left.tv_nsec = static_cast<long>((micros % 1000000) * 1000);
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace xfer
