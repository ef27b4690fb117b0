// Token bucket for the per-connection rate cap. One per connection, used by
// its session thread only.
#ifndef VARNO_TOOLS_SERVER_RATE_LIMITER_H_
#define VARNO_TOOLS_SERVER_RATE_LIMITER_H_

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace server {

class RateLimiter {
 public:
  // `bits_per_second` 0 = no cap.
  explicit RateLimiter(int64_t bits_per_second)
      : bytes_per_second_(static_cast<double>(bits_per_second) / 8),
        // 20 ms worth of bytes (at least 16 KiB) may leave in one burst.
        capacity_(std::max(bytes_per_second_ * 0.02, 16384.0)),
        tokens_(capacity_),
        last_(std::chrono::steady_clock::now()) {}

  // Bytes that may move now, at most `want`; 0 until MinimumChunk has
  // gathered, so that a capped connection sleeps between sends instead of
  // spinning on a few bytes at a time.
  size_t Allow(size_t want) {
    if (bytes_per_second_ <= 0) return want;
    auto now = std::chrono::steady_clock::now();
    double seconds = std::chrono::duration<double>(now - last_).count();
    last_ = now;
    tokens_ = std::min(capacity_, tokens_ + seconds * bytes_per_second_);
    const double least = std::min(static_cast<double>(want), MinimumChunk());
    if (tokens_ < least) return 0;
    return static_cast<size_t>(std::min(static_cast<double>(want), tokens_));
  }
  void Consume(size_t n) {
    if (bytes_per_second_ > 0) tokens_ -= static_cast<double>(n);
  }
  // Milliseconds until the least chunk Allow hands out has gathered.
  int MsUntilAllowed() const {
    if (bytes_per_second_ <= 0) return 0;
    double missing = std::max(0.0, MinimumChunk() - tokens_);
    return std::max(1, static_cast<int>(missing / bytes_per_second_ * 1000 + 0.999));
  }

 private:
  // 2 ms worth, at least 4 KiB (within the burst): a slow capped session
  // wakes some 60 times a second, not at every segment.
  double MinimumChunk() const {
    return std::min(capacity_, std::max(bytes_per_second_ * 0.002, 4096.0));
  }

  double bytes_per_second_;
  double capacity_;
  double tokens_;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace server

#endif  // VARNO_TOOLS_SERVER_RATE_LIMITER_H_
