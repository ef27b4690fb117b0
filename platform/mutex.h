// A mutex the thread-safety analysis knows (platform/thread_annotations.h),
// its scoped lock, and a condition variable that waits on that lock. Thin
// over the standard types: the same behaviour, with the lock rules checked.
// It sits in platform/, the layer every other folder may include (logging
// and platform itself among them), so that all of them hold this one type.
//
//   class Queue {
//     void Push(int v) EXCLUDES(mu_) {
//       ts::MutexLock lock(&mu_);
//       items_.push_back(v);
//       ready_.NotifyAll();
//     }
//     ts::Mutex mu_;
//     ts::CondVar ready_;
//     std::vector<int> items_ GUARDED_BY(mu_);
//   };
//
// A CondVar predicate reads guarded state: annotate the lambda,
// `[&]() REQUIRES(mu_) { return !items_.empty(); }`.
#ifndef VARNO_PLATFORM_MUTEX_H_
#define VARNO_PLATFORM_MUTEX_H_

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/thread_annotations.h"

namespace ts {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis the caller holds it (a path it cannot follow).
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class MutexLock;
  std::mutex mu_;
};

// Holds `mu` for its scope; Unlock and Lock let go of it and take it again
// inside the scope (a call made without the lock).
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mu) ACQUIRE(mu) : lock_(mu->mu_) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() { lock_.unlock(); }
  void Lock() ACQUIRE() { lock_.lock(); }

 private:
  friend class CondVar;
  std::unique_lock<std::mutex> lock_;
};

class CondVar {
 public:
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }
  // Each returns with the lock held again.
  void Wait(MutexLock& lock) { cv_.wait(lock.lock_); }
  template <typename Predicate>
  void Wait(MutexLock& lock, Predicate ready) {
    cv_.wait(lock.lock_, ready);
  }
  // False when `timeout` passed with the predicate still false.
  template <typename Rep, typename Period, typename Predicate>
  bool WaitFor(MutexLock& lock, const std::chrono::duration<Rep, Period>& timeout,
               Predicate ready) {
    return cv_.wait_for(lock.lock_, timeout, ready);
  }
  template <typename Clock, typename Duration, typename Predicate>
  bool WaitUntil(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& deadline,
                 Predicate ready) {
    return cv_.wait_until(lock.lock_, deadline, ready);
  }
  // Without a predicate: std::cv_status::timeout once `timeout` passed.
  template <typename Rep, typename Period>
  std::cv_status WaitFor(MutexLock& lock, const std::chrono::duration<Rep, Period>& timeout) {
    return cv_.wait_for(lock.lock_, timeout);
  }

 private:
  std::condition_variable cv_;
};

}  // namespace ts

#endif  // VARNO_PLATFORM_MUTEX_H_
