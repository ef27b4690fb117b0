// Wall-clock readings and sleeps of the transfer libraries. The libraries use
// NowMs only for differences (elapsed times, report intervals). Every function
// may be called from any thread at the same time.
#ifndef VARNO_TRANSFER_COMMON_CLOCK_H_
#define VARNO_TRANSFER_COMMON_CLOCK_H_

#include <cstdint>

namespace xfer {

// A point in time: 100-nanosecond ticks since 1582-10-15 00:00:00, the first
// day of the Gregorian calendar.
struct DateTime {
  // Ticks per day, and the tick of 1970-01-01 00:00:00.
  static constexpr int64_t kTicksPerDay = 864000000000LL;
  static constexpr int64_t kUnixEpoch = 122192928000000000LL;

  int64_t ticks = 0;

  static DateTime FromUnixMicros(int64_t micros) { return {micros * 10 + kUnixEpoch}; }
  int64_t UnixMicros() const { return (ticks - kUnixEpoch) / 10; }
  DateTime PlusSeconds(int64_t seconds) const { return {ticks + seconds * 1000000 * 10}; }
};

// The local time in milliseconds since 1970-01-01 00:00:00 local: the time of
// day plus the time zone's standard offset, plus 3600 s while daylight saving
// time is in force. Re-reads the time-zone data on every call.
int64_t NowMs();
// The same for a given time of day and local offset in seconds east of UTC.
int64_t LocalMsFrom(int64_t unix_seconds, int64_t micros, int64_t offset_seconds);
// The local offset NowMs applies at `unix_seconds`, in seconds east of UTC.
int64_t LocalOffsetSeconds(int64_t unix_seconds);

// Sleeps `ms` milliseconds (ms x 1000 microseconds); 0 or less returns at once.
void SleepMs(int32_t ms);

}  // namespace xfer

#endif  // VARNO_TRANSFER_COMMON_CLOCK_H_
