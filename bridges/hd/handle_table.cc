#include "bridges/hd/handle_table.h"

#include <limits>

namespace bridge::hd {

int32_t HandleTable::Add(void* context) {
  if (context == nullptr) return 0;
  ts::MutexLock lock(&mutex_);
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  if (contexts_.size() >= static_cast<size_t>(kMax)) return 0;
  // A released handle is not given out again soon, so a stale handle kept
  // by Java does not reach a newer test.
  do {
    last_ = last_ == kMax ? 1 : last_ + 1;
  } while (contexts_.count(last_) != 0);
  contexts_[last_] = context;
  return last_;
}

void* HandleTable::Find(int32_t handle) const {
  ts::MutexLock lock(&mutex_);
  auto it = contexts_.find(handle);
  return it == contexts_.end() ? nullptr : it->second;
}

void* HandleTable::Remove(int32_t handle) {
  ts::MutexLock lock(&mutex_);
  auto it = contexts_.find(handle);
  if (it == contexts_.end()) return nullptr;
  void* context = it->second;
  contexts_.erase(it);
  return context;
}

std::vector<void*> HandleTable::RemoveAll() {
  ts::MutexLock lock(&mutex_);
  std::vector<void*> all;
  for (const auto& entry : contexts_) all.push_back(entry.second);
  contexts_.clear();
  return all;
}

}  // namespace bridge::hd
