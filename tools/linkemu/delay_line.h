// One direction of the emulated link, as pure scheduling: given a packet's
// arrival time and size, decides whether it is lost and when it leaves.
// Times are nanoseconds on the caller's clock (a fake one in tests). Order
// of the stages, as on a real path: random or bursty loss on arrival, then
// the bottleneck (a token bucket at the scheduled rate, a FIFO queue in
// front of it that drops what would wait longer than the queue limit), then
// the propagation delay with its jitter; or, with `bottleneckLast`, the
// delay first and the bottleneck at the far end (a router before the
// receiver: the jitter's bunches queue there and leave at the rate). Not
// thread safe: one caller.
#ifndef VARNO_TOOLS_LINKEMU_DELAY_LINE_H_
#define VARNO_TOOLS_LINKEMU_DELAY_LINE_H_

#include <cstdint>

#include "tools/linkemu/loss_model.h"
#include "tools/linkemu/rate_schedule.h"
#include "tools/linkemu/rng.h"

namespace linkemu {

enum class JitterShape { kUniform, kNormal };

struct DirectionParams {
  int64_t delayNs = 0;   // one-way propagation delay
  int64_t jitterNs = 0;  // uniform: ± this much; normal: the standard deviation
  JitterShape jitterShape = JitterShape::kUniform;
  // Without it a packet never leaves before the one ahead of it (it waits,
  // which skews the jitter's shape upwards; the log holds the real delays).
  bool reorder = false;
  // The delay before the bottleneck (see above). With `reorder` as well,
  // the bottleneck takes packets in the order they were offered.
  bool bottleneckLast = false;
  LossParams loss;
  RateSchedule rate;
  int64_t burstBytes = 1500;  // token bucket depth
  // The longest a packet may wait at the bottleneck, its own serialisation
  // included; one that would wait longer is dropped on arrival (tail drop,
  // as a byte-limited FIFO of rate × limit bytes). The command line's
  // default is one round trip (link_options.h).
  int64_t queueLimitNs = 100'000'000;
  int overheadBytes = 0;  // counted per packet against the rate (framing)
};

enum class Fate : char { kPass = 'P', kLoss = 'L', kQueue = 'Q' };

struct Verdict {
  Fate fate = Fate::kPass;
  int64_t departureNs = 0;  // when it leaves the link (passed packets)
};

class DelayLine {
 public:
  DelayLine(const DirectionParams& params, uint64_t seed);

  Verdict Offer(int64_t arrivalNs, int bytes);
  // Rate steps count from `t` on (they count from 0 until the first call).
  void RestartSchedule(int64_t t);
  const DirectionParams& params() const { return params_; }

 private:
  int64_t Jitter();
  // The stages: the bottleneck's verdict for a packet that reaches it at
  // `arrivalNs` (its departure from there); the time a packet that enters
  // the delay at `t` leaves it.
  Verdict Bottleneck(int64_t arrivalNs, int bytes);
  int64_t Propagate(int64_t t);

  DirectionParams params_;
  Rng rng_;
  LossModel loss_;
  int64_t epoch_ns_ = 0;
  double tokens_;
  int64_t token_time_ = 0;        // schedule time of tokens_
  int64_t last_out_ = INT64_MIN;  // schedule time the last packet left the bucket
  int64_t last_departure_ = INT64_MIN;
};

}  // namespace linkemu

#endif  // VARNO_TOOLS_LINKEMU_DELAY_LINE_H_
