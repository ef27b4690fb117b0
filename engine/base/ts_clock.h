// Wall-clock readings and sleeps of the engine, shared with the launcher
// under the same names. Wall clock (gettimeofday), not monotonic: every
// timestamp of the engine is one of these readings.
#ifndef VARNO_ENGINE_BASE_TS_CLOCK_H_
#define VARNO_ENGINE_BASE_TS_CLOCK_H_

#include <cstdint>

#include "platform/export.h"

extern "C" {

// Milliseconds since the epoch: tv_sec * 1000 + tv_usec * 0.001 in double,
// truncated toward zero.
VARNO_EXPORT int64_t getTimeMs();
// Microseconds since the epoch, in 64-bit integer arithmetic.
VARNO_EXPORT int64_t getTimeUS();
// Sleeps ms * 1000 microseconds (the product taken in 32 bits).
VARNO_EXPORT void TSSleep(int ms);
VARNO_EXPORT void TSSleepUs(int us);

}  // extern "C"

namespace ts {
// getTimeMs for a given reading; split out so the arithmetic can be tested.
int64_t TimeMsFrom(int64_t tv_sec, int64_t tv_usec);
}  // namespace ts

#endif  // VARNO_ENGINE_BASE_TS_CLOCK_H_
