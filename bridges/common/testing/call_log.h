// Test support: the calls a poll loop under test made, recorded on the poll
// thread and read on the test's thread. One mutex; Add wakes a waiting
// reader.
#ifndef VARNO_BRIDGES_COMMON_TESTING_CALL_LOG_H_
#define VARNO_BRIDGES_COMMON_TESTING_CALL_LOG_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "testing/time_scale.h"

namespace varno_testing {

template <typename Call>
class CallLog {
 public:
  void Add(const Call& call) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back(call);
    }
    added_.notify_all();
  }
  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  // Waits until at least `n` calls were made; false after a bound that only
  // a stuck loop reaches (10 s on an idle machine).
  bool WaitFor(size_t n) const {
    const auto bound =
        std::chrono::milliseconds(static_cast<int64_t>(10000 * varno_testing::TimeScale()));
    std::unique_lock<std::mutex> lock(mutex_);
    return added_.wait_for(lock, bound, [&] { return calls_.size() >= n; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable added_;
  std::vector<Call> calls_;
};

}  // namespace varno_testing

#endif  // VARNO_BRIDGES_COMMON_TESTING_CALL_LOG_H_
