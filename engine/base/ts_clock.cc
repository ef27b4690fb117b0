#include "engine/base/ts_clock.h"

#include <sys/time.h>
#include <time.h>

#include <cerrno>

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
  req.tv_nsec = static_cast<long>((us % 1000000) * 1000);
  while (nanosleep(&req, &req) != 0 && errno == EINTR) {
  }
}

}  // namespace
}  // namespace ts

extern "C" {

int64_t getTimeMs() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return ts::TimeMsFrom(tv.tv_sec, tv.tv_usec);
}

int64_t getTimeUS() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

void TSSleep(int ms) {
  // The product is taken in 32 bits, as the device build does.
  int32_t us = static_cast<int32_t>(static_cast<uint32_t>(ms) * 1000u);
  ts::SleepMicros(us);
}

void TSSleepUs(int us) { ts::SleepMicros(us); }

}  // extern "C"
