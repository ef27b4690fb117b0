/*
 * Turns a stream of datagram arrivals into loss, duration and jitter records. Add feeds two
 * counters at once, one for the running interval and one for the session; Take renders both
 * through Block, then restarts only the interval. Jitter is a single running estimate that carries
 * over from one record to the next.
 */
#include "tools/server/upload_account.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace server {

UploadAccount::UploadAccount(int64_t start_ms, uint32_t type, uint32_t packetsize)
    : start_ms_(start_ms), type_(type), packetsize_(packetsize), mark_ms_(start_ms) {}

void UploadAccount::Add(uint32_t index, uint64_t length, int64_t send_us, int64_t arrival_us) {
  interval_.bytes += length;
  interval_.received += 1;
  total_.bytes += length;
  total_.received += 1;
  if (!any_) {
    any_ = true;
    first_index_ = index;
  }
  // The maximum keeps a late datagram from lowering the mark, so the unsigned difference taken in
  // Take cannot wrap.
  highest_ = std::max(highest_, index);
  last_arrival_ms_ = std::max(last_arrival_ms_, arrival_us / 1000);
  const int64_t transit = arrival_us - send_us;
  if (have_transit_) {
    double d = std::fabs(static_cast<double>(transit - last_transit_us_));
    jitter_us_ += (d - jitter_us_) / 16.0;
  }
  have_transit_ = true;
  last_transit_us_ = transit;
}

wire::QosBlock UploadAccount::Block(const Span& span, uint64_t expected, int64_t from_ms,
                                    int64_t to_ms) const {
  wire::QosBlock b;
  b.bytes = span.bytes;
  // A negative span would become a huge unsigned duration, hence the floor of 0.
  b.durationMs = static_cast<uint32_t>(std::max<int64_t>(to_ms - from_ms, 0));
  // Duplicates or reordering across a report can bring more datagrams
  // than the index span; then nothing counts as lost.
  uint64_t packets = std::max(expected, span.received);
  b.packets = static_cast<uint32_t>(packets);
  b.lost = static_cast<uint32_t>(packets - span.received);
  b.jitter = static_cast<int32_t>(std::lround(jitter_us_ / 1000.0));
  return b;
}

wire::QosRecord UploadAccount::Take(int64_t now_ms) {
  wire::QosRecord r;
  r.type = type_;
  r.reportTime = static_cast<uint64_t>(now_ms);
  // With highest 20 now and 10 at the previous record, 10 were expected; 8 received means 2 lost.
  r.interval = Block(interval_, highest_ - highest_at_mark_, mark_ms_, now_ms);
  r.total = Block(total_, highest_, start_ms_, now_ms);
  r.packetsize = packetsize_;
  interval_ = Span();
  mark_ms_ = now_ms;
  highest_at_mark_ = highest_;
  return r;
}

// With the last arrival at 100, a call at 350 ends at 100, or at 300 if a record was taken then.
wire::QosRecord UploadAccount::TakeFinal(int64_t now_ms) {
  // Ends at the last arrival, but never before the previous record: the
  // intervals must add up to the total.
  return Take(any_ ? std::max(std::min(now_ms, last_arrival_ms_), mark_ms_) : now_ms);
}

std::string FormatBlock(const wire::QosBlock& b) {
  char text[160];
  snprintf(text, sizeof(text), "bytes=%llu ms=%u packets=%u lost=%u jitter=%d",
           static_cast<unsigned long long>(b.bytes), b.durationMs, b.packets, b.lost, b.jitter);
  return text;
}

}  // namespace server
