#include "tools/linkemu/delay_line.h"

#include <algorithm>
#include <cmath>

namespace linkemu {

DelayLine::DelayLine(const DirectionParams& params, uint64_t seed)
    : params_(params),
      rng_(seed),
      loss_(params.loss),
      tokens_(static_cast<double>(params.burstBytes)) {}

void DelayLine::RestartSchedule(int64_t t) {
  // Keep the bucket's state in the new time frame.
  const int64_t shift = t - epoch_ns_;
  epoch_ns_ = t;
  token_time_ -= shift;
  if (last_out_ != INT64_MIN) last_out_ -= shift;
}

int64_t DelayLine::Jitter() {
  const double j = static_cast<double>(params_.jitterNs);
  if (j <= 0) return 0;
  if (params_.jitterShape == JitterShape::kNormal) return std::llround(j * rng_.Normal());
  return std::llround(j * (2 * rng_.Uniform() - 1));
}

int64_t DelayLine::Propagate(int64_t t) {
  int64_t departure = t + std::max<int64_t>(0, params_.delayNs + Jitter());
  if (!params_.reorder) departure = std::max(departure, last_departure_);
  last_departure_ = std::max(last_departure_, departure);
  return departure;
}

Verdict DelayLine::Bottleneck(int64_t arrivalNs, int bytes) {
  Verdict v;
  v.departureNs = arrivalNs;
  if (!params_.rate.limited()) return v;
  const RateSchedule& rate = params_.rate;
  const double size = bytes + params_.overheadBytes;
  const double depth = static_cast<double>(std::max<int64_t>(params_.burstBytes, 1));
  // Schedule time: FIFO, so no earlier than the packet ahead left.
  int64_t t = std::max(arrivalNs - epoch_ns_, last_out_);
  // A link that is down sends nothing, whatever the bucket holds.
  t = rate.NextUp(t);
  if (t == kNever) {
    v.fate = Fate::kQueue;
    return v;
  }
  double tokens = tokens_;
  if (t > token_time_) tokens = std::min(depth, tokens + rate.Earned(token_time_, t));
  if (tokens < size) {
    // Waits for the missing tokens (a packet larger than the bucket waits
    // for its whole size and leaves the bucket empty).
    const int64_t ready = rate.TimeToEarn(t, size - std::max(0.0, tokens));
    if (ready == kNever) {
      v.fate = Fate::kQueue;
      return v;
    }
    tokens = size;
    t = ready;
  }
  if (t + epoch_ns_ - arrivalNs > params_.queueLimitNs) {
    v.fate = Fate::kQueue;
    return v;
  }
  tokens_ = tokens - size;
  token_time_ = t;
  last_out_ = t;
  v.departureNs = t + epoch_ns_;
  return v;
}

Verdict DelayLine::Offer(int64_t arrivalNs, int bytes) {
  if (loss_.Drop(rng_)) return Verdict{Fate::kLoss, 0};
  if (params_.bottleneckLast) return Bottleneck(Propagate(arrivalNs), bytes);
  Verdict v = Bottleneck(arrivalNs, bytes);
  if (v.fate == Fate::kPass) v.departureNs = Propagate(v.departureNs);
  return v;
}

}  // namespace linkemu
