/*
 * Reads the wall clock and sleeps for the C entry points, each of which runs its body inside
 * platform::AbiGuard. Both sleep calls end in SleepMicros, where zero or negative times return at
 * once.
 */
#include "engine/base/ts_clock.h"

#include <sys/time.h>
#include <time.h>

#include <cerrno>

#include "platform/abi_guard.h"

namespace ts {

int64_t TimeMsFrom(int64_t tv_sec, int64_t tv_usec) {
  return static_cast<int64_t>(static_cast<double>(tv_sec) * 1000.0 +
                              static_cast<double>(tv_usec) * 0.001);
}

namespace {

void SleepMicros(int64_t us) {
  if (us <= 0) return;
  struct timespec req;
  req.tv_sec = static_cast<time_t>(us / 1000000);
  // 1500000 us becomes 1 s plus 500000000 ns; the remainder keeps tv_nsec under one second, as
  // nanosleep requires.
  req.tv_nsec = static_cast<long>((us % 1000000) * 1000);
  // nanosleep writes the time left into req, so a signal resumes the remainder.
  while (nanosleep(&req, &req) != 0 && errno == EINTR) {
  }
}

}  // namespace
}  // namespace ts

extern "C" {

VARNO_EXPORT int64_t getTimeMs() {
  return platform::AbiGuard("getTimeMs", int64_t{0}, [] {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return ts::TimeMsFrom(tv.tv_sec, tv.tv_usec);
  });
}

VARNO_EXPORT int64_t getTimeUS() {
  return platform::AbiGuard("getTimeUS", int64_t{0}, [] {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
  });
}

VARNO_EXPORT void TSSleep(int ms) {
  platform::AbiGuard("TSSleep", [ms] {
    // The product is taken in 32 bits, as the device build does.
    int32_t us = static_cast<int32_t>(static_cast<uint32_t>(ms) * 1000u);
    // 2147484 ms wraps to a negative count and does not sleep.
    ts::SleepMicros(us);
  });
}

VARNO_EXPORT void TSSleepUs(int us) {
  platform::AbiGuard("TSSleepUs", [us] { ts::SleepMicros(us); });
}

}  // extern "C"
