// A connection's count of the bytes its peer holds, as the sender's kernel
// learnt it, sampled on the sender's clock, so that a count can be read
// back for a moment up to about a second ago: an acknowledgement reaches
// the sender one return trip after the peer got the data, so what the peer
// held at T is what the sender knew at T plus that trip.
//
// Not thread safe: its owner serialises every call.
#ifndef VARNO_ENGINE_KINDS_HELD_HISTORY_H_
#define VARNO_ENGINE_KINDS_HELD_HISTORY_H_

#include <array>
#include <cstddef>
#include <cstdint>

namespace kinds {

class HeldHistory {
 public:
  // Samples kept: at the clock's 5 ms tick, 1.28 s of history.
  static constexpr size_t kSamples = 256;

  // The count `held` known at `t_ms`. Times never go back (an earlier one
  // is taken as the latest); counts never go down (a smaller one is taken
  // as the latest count).
  void Add(int64_t t_ms, int64_t held);
  // The count known at `t_ms`: between two samples, the straight line
  // between them; before the oldest kept, the oldest; after the newest,
  // the newest; 0 before any sample.
  int64_t At(int64_t t_ms) const;
  bool empty() const { return size_ == 0; }

 private:
  struct Sample {
    int64_t t = 0;
    int64_t held = 0;
  };
  const Sample& Nth(size_t i) const { return ring_[(first_ + i) % kSamples]; }

  std::array<Sample, kSamples> ring_{};
  size_t first_ = 0;  // index of the oldest sample
  size_t size_ = 0;
};

}  // namespace kinds

#endif  // VARNO_ENGINE_KINDS_HELD_HISTORY_H_
