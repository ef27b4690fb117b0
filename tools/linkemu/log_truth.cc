/*
 * Reduces a per-packet log to the figures of one flow. ReadTruth parses the file line by line and
 * passes the records to TruthBuilder::Add, which filters them and keeps running sums; Finish turns
 * the sums into means, and TruthJson prints the result. Records have to be added in departure
 * order, because the jitter compares each passed packet with the one before it.
 */
#include "tools/linkemu/log_truth.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>

namespace linkemu {

void TruthBuilder::Add(const PacketRecord& r) {
  if (filter_.proto != 0 && r.proto != filter_.proto) return;
  if (filter_.port != 0 && r.sport != filter_.port && r.dport != filter_.port) return;
  if (r.payload < filter_.minPayload) return;
  Truth& t = t_;
  // Counted before the fate is looked at, so that dropPercent has lost and dropped packets in its
  // divisor.
  ++t.offered;
  if (t.firstArrivalUs < 0 || r.arrivalUs < t.firstArrivalUs) t.firstArrivalUs = r.arrivalUs;
  // Lost and queue-dropped packets return early: they have no departure time and must not reach
  // the transit figures.
  if (r.fate == 'L') {
    ++t.lost;
    return;
  }
  if (r.fate == 'Q') {
    ++t.queueDrops;
    return;
  }
  ++t.passed;
  t.payloadPassed += r.payload;
  const int64_t transit = r.departureUs - r.arrivalUs;
  const double ms = transit / 1000.0;
  // The first passed packet sets both bounds; otherwise the initial 0 would stay as the minimum.
  t.transitMinMs = t.passed == 1 ? ms : std::min(t.transitMinMs, ms);
  t.transitMaxMs = t.passed == 1 ? ms : std::max(t.transitMaxMs, ms);
  transit_sum_ += ms;
  t.latenessMaxMs = std::max(t.latenessMaxMs, (r.departureUs - r.plannedUs) / 1000.0);
  if (have_prev_) {
    const double d = std::fabs(static_cast<double>(transit - prev_transit_us_));
    // Transits of 10 ms and then 12.1 ms give d = 2100, which moves the estimate from 0 to 131.25
    // us.
    jitter_us_ += (d - jitter_us_) / 16;
    change_sum_us_ += d;
    ++changes_;
  }
  prev_transit_us_ = transit;
  have_prev_ = true;
  const int64_t second = (r.departureUs - t.firstArrivalUs) / 1000000;
  if (second >= 0) {
    // Seconds in which nothing left the link are filled with 0, so the index stays the second.
    if (t.perSecondPayload.size() <= static_cast<size_t>(second))
      t.perSecondPayload.resize(second + 1, 0);
    t.perSecondPayload[second] += r.payload;
  }
}

Truth TruthBuilder::Finish() {
  t_.transitMeanMs = t_.passed > 0 ? transit_sum_ / t_.passed : 0;
  t_.jitterMs = jitter_us_ / 1000.0;
  // The first passed packet has no predecessor, so n packets give n - 1 changes and a single one
  // gives 0.
  t_.jitterMeanMs = changes_ > 0 ? change_sum_us_ / changes_ / 1000.0 : 0;
  return t_;
}

bool ReadTruth(const std::string& path, const TruthFilter& filter, Truth* out) {
  std::ifstream in(path);
  if (!in) return false;
  TruthBuilder builder(filter);
  std::string line;
  PacketRecord r;
  while (std::getline(in, line)) {
    // Lines that are not records, such as the header, are skipped.
    if (ParseRecord(line, &r)) builder.Add(r);
  }
  *out = builder.Finish();
  return true;
}

std::string TruthJson(const Truth& t) {
  // Only the fixed part has to fit here; the per-second list has no set length and is appended to
  // the string below.
  char head[560];
  snprintf(head, sizeof(head),
           "{\"offered\":%lld,\"passed\":%lld,\"lost\":%lld,\"queue_drops\":%lld,"
           "\"drop_pct\":%.4f,\"payload_bytes\":%lld,\"first_arrival_us\":%lld,"
           "\"transit_ms_mean\":%.3f,\"transit_ms_min\":%.3f,\"transit_ms_max\":%.3f,"
           "\"jitter_ms\":%.3f,\"jitter_mean_ms\":%.3f,\"lateness_ms_max\":%.3f,"
           "\"per_second_payload\":[",
           static_cast<long long>(t.offered), static_cast<long long>(t.passed),
           static_cast<long long>(t.lost), static_cast<long long>(t.queueDrops), t.dropPercent(),
           static_cast<long long>(t.payloadPassed), static_cast<long long>(t.firstArrivalUs),
           t.transitMeanMs, t.transitMinMs, t.transitMaxMs, t.jitterMs, t.jitterMeanMs,
           t.latenessMaxMs);
  std::string json = head;
  for (size_t i = 0; i < t.perSecondPayload.size(); ++i) {
    if (i > 0) json += ",";
    json += std::to_string(t.perSecondPayload[i]);
  }
  return json + "]}";
}

}  // namespace linkemu
