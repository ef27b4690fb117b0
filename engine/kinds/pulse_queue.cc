#include "engine/kinds/pulse_queue.h"

#include <algorithm>
#include <cstring>

namespace tests {

bool PulseQueue::TryPush(const uint8_t* data, size_t length, int64_t recv_us) {
  PulseItem item;
  item.recvUs = recv_us;
  item.length = static_cast<uint32_t>(std::min<size_t>(length, UINT32_MAX));
  item.headBytes = static_cast<uint8_t>(std::min(length, kPulseHeadBytes));
  if (item.headBytes > 0) memcpy(item.head, data, item.headBytes);
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_items.size() >= m_maxItems) return false;
  m_items.push_back(item);
  return true;
}

bool PulseQueue::Pop(PulseItem* out) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_items.empty()) return false;
  *out = m_items.front();
  m_items.pop_front();
  return true;
}

size_t PulseQueue::size() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_items.size();
}

}  // namespace tests
