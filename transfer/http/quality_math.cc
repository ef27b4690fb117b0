#include "transfer/http/quality_math.h"

#include <cstddef>

namespace http {

double SampleSpeedMbps(int64_t bytes, int32_t interval_ms) {
  if (interval_ms <= 0) return 0;
  return static_cast<double>(bytes) * 0.001 * 8 / interval_ms;
}

double TrimmedMean(const std::vector<double>& samples) {
  std::size_t first = 0;
  std::size_t end = samples.size();
  // From 10 samples on, n/4 stays below n - 2, so just an empty vector takes the early return.
  if (samples.size() >= 10) {
    first = samples.size() / 4;
    end = samples.size() - 2;
  }
  if (end <= first) return 0;
  double sum = 0;
  for (std::size_t i = first; i < end; ++i) sum += samples[i];
  return sum / static_cast<double>(end - first);
}

}  // namespace http
