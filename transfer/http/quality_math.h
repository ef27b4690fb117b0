// The arithmetic of the quality reports. Speeds in Mbit/s (10^6 bit/s).
#ifndef VARNO_TRANSFER_HTTP_QUALITY_MATH_H_
#define VARNO_TRANSFER_HTTP_QUALITY_MATH_H_

#include <cstdint>
#include <vector>

namespace http {

// Speed of `bytes` received in `interval_ms`: bytes x 0.001 x 8 / ms, i.e.
// Mbit/s; 0 when the interval is not above 0.
double SampleSpeedMbps(int64_t bytes, int32_t interval_ms);

// Below 10 samples the mean of all (0 for none); from 10 on the mean without
// the first n/4 samples (the ramp-up) and the last 2.
double TrimmedMean(const std::vector<double>& samples);

}  // namespace http

#endif  // VARNO_TRANSFER_HTTP_QUALITY_MATH_H_
