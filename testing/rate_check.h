// Checks a capped test's periodic reports against its cap.
#ifndef VARNO_TESTING_RATE_CHECK_H_
#define VARNO_TESTING_RATE_CHECK_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "testing/run_queue_wait.h"

namespace varno_testing {

// One periodic report: the library's count, the report's own interval, and
// the run-queue waits read in its callback.
struct CapReport {
  int64_t bytes;
  int32_t interval_ms;
  RunQueueReading run_queue;
};

// What the pacer makes up after a hold-up: each transfer saves up 30 ms of
// its rate while it is held back (transfer/common/pacer.cc).
constexpr int64_t kPacerSavingsNs = 30'000'000;

// Every report after the first moves, over its own interval, the whole
// test's cap within 5 %, in every build. A count moves one read (5 ms worth)
// at a time, and the pacer makes up a hold-up of up to its savings within
// the same second, so a report is off the cap by at most the reads at its
// two ends, except by what the kernel took: when the threads that move the
// data waited for a CPU longer than the savings during the report's
// interval, the lower bound is lowered by the cap over that excess, and by
// nothing else. The upper bound is the same whatever the load (a second
// never gets more than its share plus the savings). Each report prints its
// rate, the wait and the allowance it was given.
inline void ExpectReportsHoldCap(const std::vector<CapReport>& reports, double cap) {
  for (size_t i = 1; i < reports.size(); ++i) {
    const CapReport& r = reports[i];
    const double capped = cap * r.interval_ms / 1000.0;
    const double moved = static_cast<double>(r.bytes - reports[i - 1].bytes);
    const RunQueueWait wait = DataThreadsWait(reports[i - 1].run_queue, r.run_queue);
    const int64_t wait_ns = wait.total_ns();
    const double allowance =
        cap * static_cast<double>(std::max<int64_t>(0, wait_ns - kPacerSavingsNs)) / 1e9;
    std::printf(
        "report %zu: %.0f B/s over %d ms, cap %.0f (%+.2f %%); run-queue wait %.1f ms "
        "(ours %.1f, peer %.1f), allowance %.2f %% of the interval\n",
        i + 1, moved * 1000.0 / r.interval_ms, r.interval_ms, cap, (moved / capped - 1) * 100,
        static_cast<double>(wait_ns) / 1e6, static_cast<double>(wait.own_ns) / 1e6,
        static_cast<double>(wait.peer_ns) / 1e6, allowance / capped * 100);
    EXPECT_LE(moved, capped * 1.05) << "report " << i + 1;
    EXPECT_GE(moved, capped * 0.95 - allowance)
        << "report " << i + 1 << ", allowance " << allowance << " B";
  }
}

}  // namespace varno_testing

#endif  // VARNO_TESTING_RATE_CHECK_H_
