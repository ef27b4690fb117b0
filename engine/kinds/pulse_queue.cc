#include "engine/kinds/pulse_queue.h"

#include <algorithm>
#include <cstring>

namespace kinds {

bool PulseQueue::TryPush(const uint8_t* data, size_t length, int64_t recv_us) {
  PulseItem item;
  item.recvUs = recv_us;
  item.length = static_cast<uint32_t>(std::min<size_t>(length, UINT32_MAX));
  item.headBytes = static_cast<uint8_t>(std::min(length, kPulseHeadBytes));
  if (item.headBytes > 0) memcpy(item.head, data, item.headBytes);
  ts::MutexLock lock(&mutex_);
  if (items_.size() >= max_items_) return false;
  items_.push_back(item);
  return true;
}

bool PulseQueue::Pop(PulseItem* out) {
  ts::MutexLock lock(&mutex_);
  if (items_.empty()) return false;
  *out = items_.front();
  items_.pop_front();
  return true;
}

size_t PulseQueue::size() const {
  ts::MutexLock lock(&mutex_);
  return items_.size();
}

}  // namespace kinds
