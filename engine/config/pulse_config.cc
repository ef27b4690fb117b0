#include "engine/config/pulse_config.h"

#include <algorithm>
#include <climits>

#include "logging/ts_print.h"

namespace kinds {
namespace {

// (int) of a non-negative double, saturated instead of undefined.
int32_t ToInt(double v) {
  // The negated comparison also sends NaN to 0, since NaN compares false.
  if (!(v > 0)) return 0;
  return v >= static_cast<double>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(v);
}

// Microseconds per datagram at `bandwidth` bytes/s; `current` when the
// packet rate is 0.
int32_t IntervalUs(int64_t bandwidth, int32_t packetsize, int32_t current) {
  if (packetsize <= 0) return current;
  // Whole packets per second: 12500000 / 1000 = 12500, giving 80 microseconds. A rate below one
  // packet per second truncates to 0 and must not become the divisor.
  const int64_t pps = bandwidth / packetsize;
  return pps != 0 ? ToInt(1000000.0 / static_cast<double>(pps)) : current;
}

int32_t PacketsPerWindow(int64_t bandwidth, int32_t window_units, int32_t packetsize) {
  if (packetsize <= 0) return 0;
  return ToInt(static_cast<double>(bandwidth) * 0.01 * window_units / packetsize);
}

}  // namespace

PulseSettings ConfigurePulse(const engine::TestParams& in, int64_t max_down, int64_t max_up,
                             engine::TestParams* out) {
  *out = in;
  PulseSettings s;
  s.downBandwidth = max_down > 0 ? max_down : kDefaultPulseDownBandwidth;
  out->rate = s.downBandwidth;
  if (out->tcpwinsize <= 0) out->tcpwinsize = 0x200000;
  if (out->buffersize <= 0) out->buffersize = 0x100000;
  if (out->buffersize2 <= 0) out->buffersize2 = 0x100000;
  const int32_t packetsize = out->packetsize;
  out->sendInterval = IntervalUs(s.downBandwidth, packetsize, out->sendInterval);
  if (out->reportUnits <= 0) out->reportUnits = 10;
  // Must be settled before the packet counts below, which scale with it.
  if (out->windowUnits <= 0) out->windowUnits = 10;
  s.reportUnits = out->reportUnits;
  s.windowUnits = out->windowUnits;
  s.downPacketsPerWindow = PacketsPerWindow(s.downBandwidth, s.windowUnits, packetsize);
  out->packetsPerWindow = s.downPacketsPerWindow;
  TSPrint("bandwidth:%lld, m_interval: %d\n", static_cast<long long>(s.downBandwidth),
          out->sendInterval);
  s.upBandwidth = std::max<int64_t>(max_up, 0);
  s.sendIntervalUs = IntervalUs(s.upBandwidth, packetsize, 0);
  // Same condition as in IntervalUs, so nothing is logged when the upload interval is only the
  // fallback 0.
  if (packetsize > 0 && s.upBandwidth / packetsize != 0) {
    TSPrint("bandwidth:%lld, m_interval: %d\n", static_cast<long long>(s.upBandwidth),
            s.sendIntervalUs);
  }
  s.upPacketsPerWindow = PacketsPerWindow(s.upBandwidth, s.windowUnits, packetsize);
  return s;
}

}  // namespace kinds
