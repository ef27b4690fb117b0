// Time bounds for tests that run against a real clock.
//
// The suite runs in sanitizer builds (several times slower) and on CI
// machines with as few as two cores beside other work. A bound written as
// "what this should take on an idle machine" is multiplied by TimeScale():
// the build's factor times how much of a core this process gets, measured
// once when it is first asked for. VARNO_TIME_SCALE (a number >= 1)
// replaces the measured part, e.g. for a run under a debugger.
//
// Scale only bounds that are waits (an end that must come, a line that must
// arrive); a figure that a test measures is compared against its own truth.
#ifndef VARNO_TESTING_TIME_SCALE_H_
#define VARNO_TESTING_TIME_SCALE_H_

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace varno_testing {

// Sanitizer builds, as GCC (__SANITIZE_*__) and clang (__has_feature) say.
#if defined(__SANITIZE_THREAD__)
#define VARNO_TESTING_TSAN 1
#elif defined(__SANITIZE_ADDRESS__)
#define VARNO_TESTING_ASAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VARNO_TESTING_TSAN 1
#elif __has_feature(address_sanitizer)
#define VARNO_TESTING_ASAN 1
#endif
#endif

#if defined(VARNO_TESTING_TSAN)
constexpr double kBuildFactor = 4.0;
#elif defined(VARNO_TESTING_ASAN)
constexpr double kBuildFactor = 2.0;
#else
constexpr double kBuildFactor = 1.0;
#endif

inline int64_t ClockNs(clockid_t clock) {
  timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Wall time over CPU time of a 20 ms busy loop: about 1 on an idle
// machine, about N when N runnable threads share this core. Kept within
// [1, 4]: a bound four times longer still ends a hung test.
inline double MeasureMachineFactor() {
  if (const char* forced = std::getenv("VARNO_TIME_SCALE")) {
    double v = std::atof(forced);
    if (v >= 1.0) return v;
  }
  const int64_t wall0 = ClockNs(CLOCK_MONOTONIC);
  const int64_t cpu0 = ClockNs(CLOCK_THREAD_CPUTIME_ID);
  volatile uint64_t sink = 0;
  while (ClockNs(CLOCK_THREAD_CPUTIME_ID) - cpu0 < 20000000) {
    for (int i = 0; i < 1000; ++i) sink = sink + static_cast<uint64_t>(i);
  }
  const double wall = static_cast<double>(ClockNs(CLOCK_MONOTONIC) - wall0);
  const double cpu = static_cast<double>(ClockNs(CLOCK_THREAD_CPUTIME_ID) - cpu0);
  return std::clamp(wall / std::max(cpu, 1.0), 1.0, 4.0);
}

inline double MachineFactor() {
  static const double factor = MeasureMachineFactor();
  return factor;
}

inline double TimeScale() { return kBuildFactor * MachineFactor(); }

// `ms` on an idle machine in a plain build, scaled for this run.
inline int ScaledMs(int ms) { return static_cast<int>(ms * TimeScale()); }

}  // namespace varno_testing

#endif  // VARNO_TESTING_TIME_SCALE_H_
