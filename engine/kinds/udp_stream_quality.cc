#include "engine/kinds/udp_stream_quality.h"

#include <algorithm>
#include <cstdlib>

#include "engine/records/wire.h"

namespace kinds {

void StreamQuality::Add(const uint8_t* datagram, size_t length, int64_t recv_us) {
  wire::ServerPacketHeader h;
  if (datagram == nullptr || !wire::DecodeServerHeader(datagram, length, &h)) return;
  if (h.messageId != client_id_ || h.sequence == 0) return;
  const int64_t seq = h.sequence;
  const int64_t transit_us =
      recv_us - (static_cast<int64_t>(h.sendSec) * 1000000 + static_cast<int64_t>(h.sendUsec));
  ts::MutexLock lock(&mutex_);
  if (seen_) {
    const int64_t change = std::llabs(transit_us - prev_transit_us_);
    for (Span* s : {&interval_, &total_}) {
      s->jitterSumUs += change;
      ++s->jitterCount;
    }
  }
  seen_ = true;
  prev_transit_us_ = transit_us;
  // A number at or below a span's base was expected before that span.
  for (Span* s : {&interval_, &total_}) {
    if (seq > s->base) ++s->received;
  }
  highest_ = std::max(highest_, seq);
}

void StreamQuality::StartSpan() {
  ts::MutexLock lock(&mutex_);
  interval_.Begin(highest_);
  total_.Begin(highest_);
  taken_ = false;
}

bool StreamQuality::stamped() const {
  ts::MutexLock lock(&mutex_);
  return seen_;
}

void StreamQuality::Span::FillBlock(int64_t highest, wire::QosBlock* block) const {
  // With base 100, highest 110 and 8 received, 10 are expected and 2 lost. Jitter changes of 1200
  // and 1900 us average 1550 and give 2 ms.
  const int64_t expected = std::max<int64_t>(highest - base, 0);
  // Duplicates may make more received than expected: no loss then.
  block->lost = static_cast<uint32_t>(std::max<int64_t>(expected - received, 0));
  block->packets = static_cast<uint32_t>(std::min<int64_t>(expected, UINT32_MAX));
  // Rounded to the nearest ms: the field has no finer unit.
  block->jitter =
      jitterCount > 0 ? static_cast<int32_t>((jitterSumUs / jitterCount + 500) / 1000) : 0;
}

void StreamQuality::TakeLocked() {
  if (taken_) {
    taken_interval_.Extend(interval_);
  } else {
    taken_interval_ = interval_;
    taken_ = true;
  }
  taken_total_ = total_;
  taken_highest_ = highest_;
  interval_.Begin(highest_);
}

void StreamQuality::Take() {
  ts::MutexLock lock(&mutex_);
  TakeLocked();
}

void StreamQuality::Fill(wire::QosRecord* record) {
  ts::MutexLock lock(&mutex_);
  if (!taken_) TakeLocked();
  taken_interval_.FillBlock(taken_highest_, &record->interval);
  taken_total_.FillBlock(taken_highest_, &record->total);
  taken_ = false;
}

}  // namespace kinds
