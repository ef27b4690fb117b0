/*
 * Checks loss settings from their text on: the parsed parameters must give the expected share by
 * formula, and a simulated run with a fixed seed must come close to it. Malformed settings must
 * yield a reason.
 */
#include "tools/linkemu/loss_model.h"

#include <gtest/gtest.h>

namespace linkemu {
namespace {

struct Observed {
  double loss = 0;
  double meanBurst = 0;
};

Observed Observe(const LossParams& params, int n) {
  LossModel model(params);
  Rng rng(5);
  int lost = 0, bursts = 0;
  bool prev = false;
  for (int i = 0; i < n; ++i) {
    const bool l = model.Drop(rng);
    lost += l;
    // Counts a burst at its first lost packet: lost, lost, passed, lost makes 3 losses in 2
    // bursts, a mean of 1.5.
    bursts += l && !prev;
    prev = l;
  }
  return {static_cast<double>(lost) / n, bursts > 0 ? static_cast<double>(lost) / bursts : 0};
}

// Long-run loss and burst length of both models; random loss has bursts of
// 1/(1−p) packets on average, the bursty model the configured length.
TEST(LossModelTest, LongRunLossAndBursts) {
  struct Case {
    const char* text;
    double loss, burst;
  } cases[] = {
      {"0", 0, 0},         {"0.1", 0.001, 1.001}, {"1", 0.01, 1.0101}, {"5", 0.05, 1.0526},
      {"0.1:4", 0.001, 4}, {"1:4", 0.01, 4},      {"5:10", 0.05, 10},  {"100", 1, 0},
  };
  for (const Case& c : cases) {
    LossParams p;
    ASSERT_EQ(ParseLoss(c.text, &p), "") << c.text;
    EXPECT_NEAR(p.ExpectedLoss(), c.loss, 1e-12) << c.text;
    Observed o = Observe(p, 4000000);
    EXPECT_NEAR(o.loss, c.loss, 0.03 * c.loss + 1e-4) << c.text;
    // Zero skips the check: nothing is lost at "0", and "100" is one burst as long as the run.
    if (c.burst > 0) {
      EXPECT_NEAR(o.meanBurst, c.burst, 0.05 * c.burst) << c.text;
    }
  }
}

TEST(LossModelTest, RejectsBadText) {
  LossParams p;
  for (const char* bad : {"", "x", "-1", "101", "1:", "1:0.5", "1:x", "1;2"})
    EXPECT_NE(ParseLoss(bad, &p), "") << bad;
}

}  // namespace
}  // namespace linkemu
