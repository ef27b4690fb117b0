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
      : m_bytesPerSecond(static_cast<double>(bits_per_second) / 8),
        // 20 ms worth of bytes (at least 16 KiB) may leave in one burst.
        m_capacity(std::max(m_bytesPerSecond * 0.02, 16384.0)),
        m_tokens(m_capacity),
        m_last(std::chrono::steady_clock::now()) {}

  // Bytes that may move now, at most `want`; 0 until MinimumChunk has
  // gathered, so that a capped connection sleeps between sends instead of
  // spinning on a few bytes at a time.
  size_t Allow(size_t want) {
    if (m_bytesPerSecond <= 0) return want;
    auto now = std::chrono::steady_clock::now();
    double seconds = std::chrono::duration<double>(now - m_last).count();
    m_last = now;
    m_tokens = std::min(m_capacity, m_tokens + seconds * m_bytesPerSecond);
    const double least = std::min(static_cast<double>(want), MinimumChunk());
    if (m_tokens < least) return 0;
    return static_cast<size_t>(std::min(static_cast<double>(want), m_tokens));
  }
  void Consume(size_t n) {
    if (m_bytesPerSecond > 0) m_tokens -= static_cast<double>(n);
  }
  // Milliseconds until the least chunk Allow hands out has gathered.
  int MsUntilAllowed() const {
    if (m_bytesPerSecond <= 0) return 0;
    double missing = std::max(0.0, MinimumChunk() - m_tokens);
    return std::max(1, static_cast<int>(missing / m_bytesPerSecond * 1000 + 0.999));
  }

 private:
  // 2 ms worth, at least 4 KiB (within the burst): a slow capped session
  // wakes some 60 times a second, not at every segment.
  double MinimumChunk() const {
    return std::min(m_capacity, std::max(m_bytesPerSecond * 0.002, 4096.0));
  }

  double m_bytesPerSecond;
  double m_capacity;
  double m_tokens;
  std::chrono::steady_clock::time_point m_last;
};

}  // namespace server

#endif  // VARNO_TOOLS_SERVER_RATE_LIMITER_H_
