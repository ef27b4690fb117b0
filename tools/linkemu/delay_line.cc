#include "tools/linkemu/delay_line.h"

#include <algorithm>
#include <cmath>

namespace linkemu {

DelayLine::DelayLine(const DirectionParams& params, uint64_t seed)
    : m_params(params),
      m_rng(seed),
      m_loss(params.loss),
      m_tokens(static_cast<double>(params.burstBytes)) {}

void DelayLine::RestartSchedule(int64_t t) {
  // Keep the bucket's state in the new time frame.
  const int64_t shift = t - m_epochNs;
  m_epochNs = t;
  m_tokenTime -= shift;
  if (m_lastOut != INT64_MIN) m_lastOut -= shift;
}

int64_t DelayLine::Jitter() {
  const double j = static_cast<double>(m_params.jitterNs);
  if (j <= 0) return 0;
  if (m_params.jitterShape == JitterShape::kNormal) return std::llround(j * m_rng.Normal());
  return std::llround(j * (2 * m_rng.Uniform() - 1));
}

Verdict DelayLine::Offer(int64_t arrivalNs, int bytes) {
  Verdict v;
  if (m_loss.Drop(m_rng)) {
    v.fate = Fate::kLoss;
    return v;
  }
  int64_t out = arrivalNs;
  if (m_params.rate.limited()) {
    const RateSchedule& rate = m_params.rate;
    const double size = bytes + m_params.overheadBytes;
    const double depth = static_cast<double>(std::max<int64_t>(m_params.burstBytes, 1));
    // Schedule time: FIFO, so no earlier than the packet ahead left.
    int64_t t = std::max(arrivalNs - m_epochNs, m_lastOut);
    // A link that is down sends nothing, whatever the bucket holds.
    t = rate.NextUp(t);
    if (t == kNever) {
      v.fate = Fate::kQueue;
      return v;
    }
    double tokens = m_tokens;
    if (t > m_tokenTime) tokens = std::min(depth, tokens + rate.Earned(m_tokenTime, t));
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
    if (t + m_epochNs - arrivalNs > m_params.queueLimitNs) {
      v.fate = Fate::kQueue;
      return v;
    }
    m_tokens = tokens - size;
    m_tokenTime = t;
    m_lastOut = t;
    out = t + m_epochNs;
  }
  int64_t departure = out + std::max<int64_t>(0, m_params.delayNs + Jitter());
  if (!m_params.reorder) departure = std::max(departure, m_lastDeparture);
  m_lastDeparture = std::max(m_lastDeparture, departure);
  v.departureNs = departure;
  return v;
}

}  // namespace linkemu
