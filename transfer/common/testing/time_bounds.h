// Time bounds of the transfer tests: what a bound allows on a plain build,
// stretched under the sanitizers, which slow every transfer thread.
#ifndef VARNO_TRANSFER_COMMON_TESTING_TIME_BOUNDS_H_
#define VARNO_TRANSFER_COMMON_TESTING_TIME_BOUNDS_H_

#include <cstdint>

namespace testing_support {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int64_t kSlowdown = 3;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr int64_t kSlowdown = 3;
#else
constexpr int64_t kSlowdown = 1;
#endif
#else
constexpr int64_t kSlowdown = 1;
#endif

// `ms` on a plain build, kSlowdown times as long under a sanitizer.
constexpr int64_t Scaled(int64_t ms) { return ms * kSlowdown; }

}  // namespace testing_support

#endif  // VARNO_TRANSFER_COMMON_TESTING_TIME_BOUNDS_H_
