// What a per-packet log says about one flow: counts by fate, the delays the
// link gave, the RFC 3550 jitter a receiver of exactly these packets would
// compute, and the payload that left the link in each second. Used by the
// emulator's "truth" command, the accuracy tests and the bench.
#ifndef VARNO_TOOLS_LINKEMU_LOG_TRUTH_H_
#define VARNO_TOOLS_LINKEMU_LOG_TRUTH_H_

#include <cstdint>
#include <string>
#include <vector>

#include "tools/linkemu/packet_log.h"

namespace linkemu {

struct TruthFilter {
  int proto = 0;       // 0: any
  int port = 0;        // 0: any; else the source or destination port
  int minPayload = 0;  // packets with less payload are left out (acks, control)
};

struct Truth {
  int64_t offered = 0, passed = 0, lost = 0, queueDrops = 0;
  int64_t payloadPassed = 0;
  int64_t firstArrivalUs = -1;
  // Of the passed packets: transit (departure − arrival) and RFC 3550
  // jitter over them in departure order, J += (|D| − J) / 16 (its value
  // after the last packet); and the mean |D| over them, the measure of the
  // engine's QoS records, which the running estimate wanders around.
  double transitMeanMs = 0, transitMinMs = 0, transitMaxMs = 0, jitterMs = 0;
  double jitterMeanMs = 0;
  double latenessMaxMs = 0;  // departure − planned, the emulator's own error
  // Payload bytes that left the link in each second since `firstArrivalUs`.
  std::vector<int64_t> perSecondPayload;

  double dropPercent() const {
    return offered > 0 ? 100.0 * static_cast<double>(lost + queueDrops) / offered : 0;
  }
};

class TruthBuilder {
 public:
  explicit TruthBuilder(const TruthFilter& filter) : filter_(filter) {}
  void Add(const PacketRecord& r);
  Truth Finish();

 private:
  TruthFilter filter_;
  Truth t_;
  double transit_sum_ = 0;
  int64_t prev_transit_us_ = 0;
  double jitter_us_ = 0;
  double change_sum_us_ = 0;
  int64_t changes_ = 0;
  bool have_prev_ = false;
};

// Reads a log file; false when it cannot be read.
bool ReadTruth(const std::string& path, const TruthFilter& filter, Truth* out);

// One JSON object of the figures (per-second payload in bytes).
std::string TruthJson(const Truth& t);

}  // namespace linkemu

#endif  // VARNO_TOOLS_LINKEMU_LOG_TRUTH_H_
