// The bottleneck rate of one direction over time: a list of steps, each a
// rate in bit/s from a time (nanoseconds since the schedule's start) until
// the next step. Rate 0 in a step is an outage; no steps at all is a link
// without a rate limit.
#ifndef VARNO_TOOLS_LINKEMU_RATE_SCHEDULE_H_
#define VARNO_TOOLS_LINKEMU_RATE_SCHEDULE_H_

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace linkemu {

constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

struct RateStep {
  int64_t fromNs = 0;
  int64_t bitsPerSecond = 0;
};

class RateSchedule {
 public:
  RateSchedule() = default;
  explicit RateSchedule(std::vector<RateStep> steps);  // sorted by the caller
  static RateSchedule Constant(int64_t bitsPerSecond) { return RateSchedule({{0, bitsPerSecond}}); }

  bool limited() const { return !steps_.empty(); }
  const std::vector<RateStep>& steps() const { return steps_; }
  // The rate at `t` (before the first step: the first step's rate).
  int64_t RateAt(int64_t t) const;
  // The first time from `t` on with a rate above 0; kNever when none.
  int64_t NextUp(int64_t t) const;
  // Bytes earned from `from` to `to` (to >= from).
  double Earned(int64_t from, int64_t to) const;
  // The earliest time from `from` by which `bytes` are earned; kNever when
  // the schedule ends in an outage first.
  int64_t TimeToEarn(int64_t from, double bytes) const;

 private:
  std::vector<RateStep> steps_;
};

// Parses "RATE" or "SECS:RATE,SECS:RATE,..." (seconds may have a fraction,
// rates take k/M/G; the first step's time is taken as 0 if not given as 0).
// Empty string on success, else the reason.
std::string ParseSchedule(const std::string& text, RateSchedule* out);

}  // namespace linkemu

#endif  // VARNO_TOOLS_LINKEMU_RATE_SCHEDULE_H_
