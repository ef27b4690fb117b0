// Packet loss of one direction of the emulated link: none, independent
// random loss, or bursty loss by a two-state Gilbert–Elliott chain.
#ifndef VARNO_TOOLS_LINKEMU_LOSS_MODEL_H_
#define VARNO_TOOLS_LINKEMU_LOSS_MODEL_H_

#include <string>

#include "tools/linkemu/rng.h"

namespace linkemu {

struct LossParams {
  // Gilbert–Elliott chain, one step per packet: the packet is lost with
  // `lossGood` or `lossBad` by the state it finds, then the state moves
  // (good→bad with `toBad`, bad→good with `toGood`). Random loss is the
  // chain that never leaves the good state.
  double toBad = 0;
  double toGood = 1;
  double lossGood = 0;
  double lossBad = 1;

  static LossParams Random(double fraction);
  // Bursts of `meanBurst` packets on average (all lost), so that the long-run
  // loss is `fraction`: toGood = 1/meanBurst, toBad from the chain's
  // stationary share of the bad state.
  static LossParams Bursty(double fraction, double meanBurst);

  // The long-run share of lost packets.
  double ExpectedLoss() const;
  bool active() const { return lossGood > 0 || (toBad > 0 && lossBad > 0); }
};

// Parses "PCT" (random loss) or "PCT:BURST" (bursty, mean burst in packets).
// Empty string on success, else the reason.
std::string ParseLoss(const std::string& text, LossParams* out);

class LossModel {
 public:
  explicit LossModel(const LossParams& params) : params_(params) {}
  // True when the next packet is lost; draws from `rng` only when a
  // decision depends on it.
  bool Drop(Rng& rng);

 private:
  LossParams params_;
  bool bad_ = false;
};

}  // namespace linkemu

#endif  // VARNO_TOOLS_LINKEMU_LOSS_MODEL_H_
