// Test support: the calls a poll loop under test made, recorded on the poll
// thread and read on the test's thread. One mutex; Add wakes a waiting
// reader.
#ifndef VARNO_BRIDGES_COMMON_TESTING_CALL_LOG_H_
#define VARNO_BRIDGES_COMMON_TESTING_CALL_LOG_H_

#include <chrono>
#include <cstddef>
#include <vector>

#include "platform/mutex.h"
#include "testing/time_scale.h"

namespace varno_testing {

template <typename Call>
class CallLog {
 public:
  void Add(const Call& call) EXCLUDES(mutex_) {
    {
      ts::MutexLock lock(&mutex_);
      calls_.push_back(call);
    }
    added_.NotifyAll();
  }
  std::vector<Call> calls() const EXCLUDES(mutex_) {
    ts::MutexLock lock(&mutex_);
    return calls_;
  }
  // Waits until at least `n` calls were made; false after a bound that only
  // a stuck loop reaches (10 s on an idle machine).
  bool WaitFor(size_t n) const EXCLUDES(mutex_) {
    const auto bound =
        std::chrono::milliseconds(static_cast<int64_t>(10000 * varno_testing::TimeScale()));
    ts::MutexLock lock(&mutex_);
    return added_.WaitFor(lock, bound, [&]() REQUIRES(mutex_) { return calls_.size() >= n; });
  }

 private:
  mutable ts::Mutex mutex_;
  mutable ts::CondVar added_;
  std::vector<Call> calls_ GUARDED_BY(mutex_);
};

}  // namespace varno_testing

#endif  // VARNO_BRIDGES_COMMON_TESTING_CALL_LOG_H_
