// Time bounds of the transfer tests: what a bound allows on a plain build
// on an idle machine, stretched under the sanitizers (which slow every
// transfer thread) and by the share of a core the test gets
// (testing/time_scale.h).
#ifndef VARNO_TESTING_TIME_BOUNDS_H_
#define VARNO_TESTING_TIME_BOUNDS_H_

#include <cstdint>

#include "testing/time_scale.h"

namespace varno_testing {

constexpr int64_t kSlowdown = varno_testing::kBuildFactor > 1.0 ? 3 : 1;

// Events are stamped when the test's callback runs, which is a few ms after
// the library read its own clock to decide them (longer when the first
// callback is slow on a loaded or sanitized build). A lower bound on the
// time between two events allows this much.
constexpr int64_t kStampSlackMs = 50;

// `ms` on a plain build on an idle machine, scaled for this run.
inline int64_t Scaled(int64_t ms) {
  return static_cast<int64_t>(static_cast<double>(ms * kSlowdown) * varno_testing::MachineFactor());
}

}  // namespace varno_testing

#endif  // VARNO_TESTING_TIME_BOUNDS_H_
