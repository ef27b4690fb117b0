// Checks a capped test's per-second rates against its cap.
#ifndef VARNO_TRANSFER_COMMON_TESTING_RATE_CHECK_H_
#define VARNO_TRANSFER_COMMON_TESTING_RATE_CHECK_H_

#include <gtest/gtest.h>

#include <vector>

#include "transfer/common/testing/time_bounds.h"

namespace testing_support {

// The pacer never lets a second pass more than the cap plus its savings, so
// every rate is at most 5 % above `cap`, whatever the load. It cannot make
// up a hold-up longer than its savings (a loopback server or this process
// not scheduled for 100 ms on a loaded machine), so one rate of a run may
// fall short, down to 25 % below; every other one is within 5 % of the cap.
// Under a sanitizer (every byte costs several times the CPU) any of them may
// fall short, down to half the cap; the upper bound stays.
inline void ExpectRatesHoldCap(const std::vector<double>& rates, double cap) {
  const bool slow = kSlowdown > 1;
  int short_reports = 0;
  for (size_t i = 0; i < rates.size(); ++i) {
    EXPECT_LE(rates[i], cap * 1.05) << "rate " << i;
    EXPECT_GE(rates[i], cap * (slow ? 0.5 : 0.75)) << "rate " << i;
    if (rates[i] < cap * 0.95) ++short_reports;
  }
  if (!slow) {
    EXPECT_LE(short_reports, 1) << "rates more than 5 % below the cap";
  }
}

}  // namespace testing_support

#endif  // VARNO_TRANSFER_COMMON_TESTING_RATE_CHECK_H_
