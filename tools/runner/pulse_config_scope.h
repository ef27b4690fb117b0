// The pulse test sends at the maximum speeds of the configuration file in
// the storage directory ("config.json", network type 0 "WIFI" here). When
// that directory has none, this scope gives the engine one for the rate the
// user asked for (or 100 Mbit/s) in both directions: a temporary directory
// stands in for the storage directory while the test reads its
// configuration (UP02), and is removed afterwards. Main thread only.
#ifndef VARNO_TOOLS_RUNNER_PULSE_CONFIG_SCOPE_H_
#define VARNO_TOOLS_RUNNER_PULSE_CONFIG_SCOPE_H_

#include <cstdint>
#include <string>

namespace runner {

// The configuration file's text for `bits_per_second` in both directions
// (0 means 100 Mbit/s), network type 0 "WIFI".
std::string PulseConfigText(int64_t bits_per_second);

class PulseConfigScope {
 public:
  // `bits_per_second` 0 means 100 Mbit/s.
  explicit PulseConfigScope(int64_t bits_per_second);
  ~PulseConfigScope();  // restores the storage directory
  PulseConfigScope(const PulseConfigScope&) = delete;
  PulseConfigScope& operator=(const PulseConfigScope&) = delete;

 private:
  std::string saved_;  // the storage directory to restore; empty: unchanged
  std::string dir_;    // the temporary one
};

}  // namespace runner

#endif  // VARNO_TOOLS_RUNNER_PULSE_CONFIG_SCOPE_H_
