// The process-wide list of live objects behind the integer handles of TSTC
// and TSUC. Handles start at 1 and are never reused, so a stale handle can
// only miss, never reach a newer object; TSTC and TSUC draw them from one
// counter, so a handle of one kind is never a live handle of the other.
// Lookups hand out shared references: an object removed while a call still
// uses it is freed when that call ends.
//
// Threads: every member may be called from any thread (one lock).
#ifndef VARNO_ENGINE_BASE_HANDLE_REGISTRY_H_
#define VARNO_ENGINE_BASE_HANDLE_REGISTRY_H_

#include <atomic>
#include <memory>
#include <unordered_map>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace ts {

// The next handle of any kind.
inline int NextEngineHandle() {
  static std::atomic<int> next{1};
  return next.fetch_add(1);
}

template <typename T>
class HandleRegistry {
 public:
  int NextHandle() { return NextEngineHandle(); }
  void Insert(int handle, std::shared_ptr<T> object) {
    MutexLock lock(&mutex_);
    live_.emplace(handle, std::move(object));
  }
  // Null for an unknown handle.
  std::shared_ptr<T> Find(int handle) {
    MutexLock lock(&mutex_);
    auto it = live_.find(handle);
    return it == live_.end() ? nullptr : it->second;
  }
  // Removes the object and returns it; null for an unknown handle.
  std::shared_ptr<T> Take(int handle) {
    MutexLock lock(&mutex_);
    auto it = live_.find(handle);
    if (it == live_.end()) return nullptr;
    std::shared_ptr<T> object = std::move(it->second);
    live_.erase(it);
    return object;
  }

 private:
  Mutex mutex_;
  std::unordered_map<int, std::shared_ptr<T>> live_ GUARDED_BY(mutex_);
};

}  // namespace ts

#endif  // VARNO_ENGINE_BASE_HANDLE_REGISTRY_H_
