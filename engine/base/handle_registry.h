// The process-wide list of live objects behind the integer handles of TSTC
// and TSUC. Handles start at 1 and are never reused, so a stale handle can
// only miss, never reach a newer object. Lookups hand out shared references:
// an object removed while a call still uses it is freed when that call ends.
//
// Threads: every member may be called from any thread (one lock).
#ifndef VARNO_ENGINE_BASE_HANDLE_REGISTRY_H_
#define VARNO_ENGINE_BASE_HANDLE_REGISTRY_H_

#include <memory>
#include <mutex>
#include <unordered_map>

namespace ts {

template <typename T>
class HandleRegistry {
 public:
  int NextHandle() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_next++;
  }
  void Insert(int handle, std::shared_ptr<T> object) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_live.emplace(handle, std::move(object));
  }
  // Null for an unknown handle.
  std::shared_ptr<T> Find(int handle) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_live.find(handle);
    return it == m_live.end() ? nullptr : it->second;
  }
  // Removes the object and returns it; null for an unknown handle.
  std::shared_ptr<T> Take(int handle) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_live.find(handle);
    if (it == m_live.end()) return nullptr;
    std::shared_ptr<T> object = std::move(it->second);
    m_live.erase(it);
    return object;
  }

 private:
  std::mutex m_mutex;
  std::unordered_map<int, std::shared_ptr<T>> m_live;
  int m_next = 1;
};

}  // namespace ts

#endif  // VARNO_ENGINE_BASE_HANDLE_REGISTRY_H_
