#include "engine/kinds/held_history.h"

#include <algorithm>

namespace kinds {

void HeldHistory::Add(int64_t t_ms, int64_t held) {
  if (size_ > 0) {
    const Sample& newest = Nth(size_ - 1);
    t_ms = std::max(t_ms, newest.t);
    held = std::max(held, newest.held);
    // A second sample in the same millisecond only raises the count.
    if (t_ms == newest.t) {
      ring_[(first_ + size_ - 1) % kSamples].held = held;
      return;
    }
  }
  if (size_ == kSamples) {
    first_ = (first_ + 1) % kSamples;
    --size_;
  }
  ring_[(first_ + size_) % kSamples] = Sample{t_ms, held};
  ++size_;
}

int64_t HeldHistory::At(int64_t t_ms) const {
  if (size_ == 0) return 0;
  if (t_ms <= Nth(0).t) return Nth(0).held;
  if (t_ms >= Nth(size_ - 1).t) return Nth(size_ - 1).held;
  // The first sample after t_ms (binary search over the ring's order).
  size_t lo = 0, hi = size_ - 1;
  while (hi - lo > 1) {
    size_t mid = (lo + hi) / 2;
    if (Nth(mid).t <= t_ms) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  const Sample& a = Nth(lo);
  const Sample& b = Nth(hi);
  const double share = static_cast<double>(t_ms - a.t) / static_cast<double>(b.t - a.t);
  return a.held + static_cast<int64_t>(static_cast<double>(b.held - a.held) * share);
}

}  // namespace kinds
