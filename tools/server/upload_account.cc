#include "tools/server/upload_account.h"

#include <algorithm>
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
  highest_ = std::max(highest_, index);
  last_arrival_ms_ = std::max(last_arrival_ms_, arrival_us / 1000);
  const int64_t transit = arrival_us - send_us;
  if (have_transit_) {
    const int64_t d = std::llabs(transit - last_transit_us_);
    for (Span* s : {&interval_, &total_}) {
      s->jitterSumUs += d;
      ++s->jitterCount;
    }
  }
  have_transit_ = true;
  last_transit_us_ = transit;
}

wire::QosBlock UploadAccount::Block(const Span& span, uint64_t expected, int64_t from_ms,
                                    int64_t to_ms) {
  wire::QosBlock b;
  b.bytes = span.bytes;
  b.durationMs = static_cast<uint32_t>(std::max<int64_t>(to_ms - from_ms, 0));
  // Duplicates or reordering across a report can bring more datagrams
  // than the index span; then nothing counts as lost.
  uint64_t packets = std::max(expected, span.received);
  b.packets = static_cast<uint32_t>(packets);
  b.lost = static_cast<uint32_t>(packets - span.received);
  // Rounded to the nearest ms: the field has no finer unit.
  b.jitter = span.jitterCount > 0
                 ? static_cast<int32_t>((span.jitterSumUs / span.jitterCount + 500) / 1000)
                 : 0;
  return b;
}

wire::QosRecord UploadAccount::TakeUpTo(int64_t now_ms, uint32_t expected_top) {
  wire::QosRecord r;
  r.type = type_;
  r.reportTime = static_cast<uint64_t>(now_ms);
  r.interval = Block(interval_, expected_top - highest_at_mark_, mark_ms_, now_ms);
  r.total = Block(total_, expected_top, start_ms_, now_ms);
  r.packetsize = packetsize_;
  interval_ = Span();
  mark_ms_ = now_ms;
  highest_at_mark_ = expected_top;
  return r;
}

wire::QosRecord UploadAccount::Take(int64_t now_ms) { return TakeUpTo(now_ms, highest_); }

wire::QosRecord UploadAccount::TakeFinal(int64_t now_ms, uint32_t last_index) {
  // Ends at the last arrival, but never before the previous record: the
  // intervals must add up to the total.
  return TakeUpTo(any_ ? std::max(std::min(now_ms, last_arrival_ms_), mark_ms_) : now_ms,
                  std::max(highest_, last_index));
}

std::string FormatBlock(const wire::QosBlock& b) {
  char text[160];
  snprintf(text, sizeof(text), "bytes=%llu ms=%u packets=%u lost=%u jitter=%d",
           static_cast<unsigned long long>(b.bytes), b.durationMs, b.packets, b.lost, b.jitter);
  return text;
}

}  // namespace server
