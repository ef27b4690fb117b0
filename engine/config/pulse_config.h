// The pulse test's configuration: the maximum speeds of the configuration
// file turned into the pulse rates, packets per window and pacing, written
// into the TestParams copy that the hello carries to the server.
#ifndef VARNO_ENGINE_CONFIG_PULSE_CONFIG_H_
#define VARNO_ENGINE_CONFIG_PULSE_CONFIG_H_

#include <cstdint>

#include "engine/records/params.h"

namespace kinds {

// Download rate without a configured maximum: 100 Mbit/s.
constexpr int64_t kDefaultPulseDownBandwidth = 12500000;

struct PulseSettings {
  int64_t downBandwidth = 0;  // bytes per second
  int64_t upBandwidth = 0;    // bytes per second; 0: no upload data datagrams
  int32_t windowUnits = 0;    // pulse window, units of 10 ms
  int32_t reportUnits = 0;    // units of 10 ms; shorter windows are not reported
  int32_t downPacketsPerWindow = 0;
  int32_t upPacketsPerWindow = 0;
  int32_t sendIntervalUs = 0;  // upload pacing, microseconds per datagram
};

// Copies `in` to `out` and configures it from the maximum speeds (bytes per
// second, as the configuration file gives them): the download rate
// (`max_down`, or kDefaultPulseDownBandwidth when not positive) into the
// rate field, the download interval, reportUnits and windowUnits (10 each
// when not positive), the download packets per window, and the socket
// defaults of the UDP tests. Logs "bandwidth:%lld, m_interval: %d\n" for
// each direction. A packetsize of 0 or less leaves every count 0 and every
// interval unchanged.
PulseSettings ConfigurePulse(const engine::TestParams& in, int64_t max_down, int64_t max_up,
                             engine::TestParams* out);

}  // namespace kinds

#endif  // VARNO_ENGINE_CONFIG_PULSE_CONFIG_H_
