// The server's egress budget (--max-total-rate): one token bucket that
// every sender draws from (TCP download streams, UDP download datagrams,
// pulse windows), so that however many sessions run, together they send
// no more than the budget; each gets what is left when it asks, no session
// is refused for it. 20 ms of the rate (at least 64 KiB) may leave at once.
//
// Threads: any thread (one mutex).
#ifndef VARNO_TOOLS_SERVER_EGRESS_BUDGET_H_
#define VARNO_TOOLS_SERVER_EGRESS_BUDGET_H_

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace server {

class EgressBudget {
 public:
  // `bits_per_second` 0 = no budget.
  explicit EgressBudget(int64_t bits_per_second)
      : bytes_per_second_(static_cast<double>(bits_per_second) / 8),
        capacity_(std::max(bytes_per_second_ * 0.02, 65536.0)),
        tokens_(capacity_),
        last_(std::chrono::steady_clock::now()) {}

  bool limited() const { return bytes_per_second_ > 0; }
  // Takes up to `want` bytes: what may leave now (0 when the budget is
  // spent). `at_least` bytes or nothing (a datagram is not cut).
  size_t Take(size_t want, size_t at_least = 1) {
    if (bytes_per_second_ <= 0) return want;
    ts::MutexLock lock(&mutex_);
    const auto now = std::chrono::steady_clock::now();
    tokens_ = std::min(capacity_, tokens_ + std::chrono::duration<double>(now - last_).count() *
                                                bytes_per_second_);
    last_ = now;
    if (tokens_ < static_cast<double>(at_least)) return 0;
    const size_t n = std::min(want, static_cast<size_t>(tokens_));
    tokens_ -= static_cast<double>(n);
    return n;
  }
  // Gives back what was taken and not sent.
  void Return(size_t n) {
    if (bytes_per_second_ <= 0 || n == 0) return;
    ts::MutexLock lock(&mutex_);
    tokens_ = std::min(capacity_, tokens_ + static_cast<double>(n));
  }

 private:
  const double bytes_per_second_;
  const double capacity_;
  ts::Mutex mutex_;
  double tokens_ GUARDED_BY(mutex_);
  std::chrono::steady_clock::time_point last_ GUARDED_BY(mutex_);
};

}  // namespace server

#endif  // VARNO_TOOLS_SERVER_EGRESS_BUDGET_H_
