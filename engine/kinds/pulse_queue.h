// The pulse test's receive queue: the data socket's receive thread pushes
// each datagram (its first 70 bytes, its full length and its receive time),
// the queue reader takes them in arrival order. The slots together hold at
// most `max_bytes` (1 MiB by default, 14979 datagrams); a push into a full
// queue fails and the producer retries after 5 ms.
//
// Threads: one producer and one consumer, any threads; one lock guards the
// items.
#ifndef VARNO_ENGINE_KINDS_PULSE_QUEUE_H_
#define VARNO_ENGINE_KINDS_PULSE_QUEUE_H_

#include <cstddef>
#include <cstdint>
#include <deque>

#include "engine/kinds/pulse_analysis.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace kinds {

struct PulseItem {
  int64_t recvUs = 0;     // gettimeofday, microseconds since the epoch
  uint32_t length = 0;    // the datagram's full length
  uint8_t headBytes = 0;  // valid bytes of head: min(length, 70)
  uint8_t head[kPulseHeadBytes] = {};
};

class PulseQueue {
 public:
  static constexpr size_t kDefaultMaxBytes = 1048576;
  explicit PulseQueue(size_t max_bytes = kDefaultMaxBytes)
      : max_items_(max_bytes / kPulseHeadBytes) {}

  // False when the queue is full.
  bool TryPush(const uint8_t* data, size_t length, int64_t recv_us);
  // False when empty.
  bool Pop(PulseItem* out);
  size_t size() const;

 private:
  const size_t max_items_;
  mutable ts::Mutex mutex_;
  std::deque<PulseItem> items_ GUARDED_BY(mutex_);
};

}  // namespace kinds

#endif  // VARNO_ENGINE_KINDS_PULSE_QUEUE_H_
