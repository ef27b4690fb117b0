/*
 * Turns a loss setting into the parameters of a two-state chain and steps that chain once per
 * packet. ParseLoss builds them through Random or Bursty, and LossModel::Drop carries the state
 * from packet to packet.
 */
#include "tools/linkemu/loss_model.h"

#include <cstdlib>

namespace linkemu {

LossParams LossParams::Random(double fraction) {
  LossParams p;
  p.lossGood = fraction;
  return p;
}

LossParams LossParams::Bursty(double fraction, double meanBurst) {
  LossParams p;
  if (fraction <= 0) return p;
  // For "1:4", toGood is 0.25 and toBad is 0.25 * 0.01 / 0.99, about 0.002525.
  p.toGood = 1.0 / meanBurst;
  // Stationary share of the bad state: toBad / (toBad + toGood) = fraction.
  p.toBad = fraction >= 1 ? 1.0 : p.toGood * fraction / (1 - fraction);
  return p;
}

double LossParams::ExpectedLoss() const {
  const double sum = toBad + toGood;
  const double bad = sum > 0 ? toBad / sum : 0;
  return bad * lossBad + (1 - bad) * lossGood;
}

std::string ParseLoss(const std::string& text, LossParams* out) {
  char* end = nullptr;
  const double pct = std::strtod(text.c_str(), &end);
  // Written as a negated range so that NaN, which strtod accepts, is refused too.
  if (end == text.c_str() || !(pct >= 0 && pct <= 100)) return "loss must be 0-100 %: " + text;
  if (*end == '\0') {
    *out = LossParams::Random(pct / 100);
    return "";
  }
  if (*end != ':') return "loss is PCT or PCT:BURST: " + text;
  const char* burstText = end + 1;
  const double burst = std::strtod(burstText, &end);
  if (end == burstText || *end != '\0' || !(burst >= 1))
    return "mean burst must be at least 1 packet: " + text;
  *out = LossParams::Bursty(pct / 100, burst);
  return "";
}

bool LossModel::Drop(Rng& rng) {
  const double p = bad_ ? params_.lossBad : params_.lossGood;
  const bool lost = p >= 1 || (p > 0 && rng.Uniform() < p);
  const double move = bad_ ? params_.toGood : params_.toBad;
  // Moves after the loss is settled, so a new state first counts for the next packet.
  if (move >= 1 || (move > 0 && rng.Uniform() < move)) bad_ = !bad_;
  return lost;
}

}  // namespace linkemu
