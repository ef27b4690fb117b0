// Checks a capped test's periodic reports against its cap.
#ifndef VARNO_TRANSFER_COMMON_TESTING_RATE_CHECK_H_
#define VARNO_TRANSFER_COMMON_TESTING_RATE_CHECK_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <vector>

namespace testing_support {

// One periodic report: the library's count and the report's own interval.
struct CapReport {
  int64_t bytes;
  int32_t interval_ms;
};

// Every report after the first moves, over its own interval, the whole
// test's cap within 5 %, in every build. A download's count moves one read
// (5 ms worth) at a time, and the pacer makes up a hold-up of the process
// of up to 30 ms within the same second, so a report is off the cap by at
// most the reads at its two ends plus what a longer hold-up cost.
inline void ExpectReportsHoldCap(const std::vector<CapReport>& reports, double cap) {
  for (size_t i = 1; i < reports.size(); ++i) {
    const CapReport& r = reports[i];
    const double capped = cap * r.interval_ms / 1000.0;
    const double moved = static_cast<double>(r.bytes - reports[i - 1].bytes);
    std::printf("report %zu: %.0f B/s over %d ms, cap %.0f (%+.2f %%)\n", i + 1,
                moved * 1000.0 / r.interval_ms, r.interval_ms, cap, (moved / capped - 1) * 100);
    EXPECT_LE(moved, capped * 1.05) << "report " << i + 1;
    EXPECT_GE(moved, capped * 0.95) << "report " << i + 1;
  }
}

}  // namespace testing_support

#endif  // VARNO_TRANSFER_COMMON_TESTING_RATE_CHECK_H_
