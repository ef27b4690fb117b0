// Breaks each rule the annotations of platform/mutex.h state, once; ctest
// `thread_safety_fixture` expects clang's -Wthread-safety to reject every one
// (and the clang-tsa preset to reject the same in the tree).
#include "platform/mutex.h"

namespace {

class Counter {
 public:
  int ReadWithoutLock() { return count_; }
  void WriteWithoutLock() { count_ = 1; }
  void CallsLockedWithoutLock() { BumpLocked(); }
  void TakesAHeldLock() EXCLUDES(mu_) {
    ts::MutexLock lock(&mu_);
    NeedsFree();
  }
  void NeedsFree() EXCLUDES(mu_) {}
  int Fine() EXCLUDES(mu_) {
    ts::MutexLock lock(&mu_);
    BumpLocked();
    return count_;
  }

 private:
  void BumpLocked() REQUIRES(mu_) { ++count_; }

  ts::Mutex mu_;
  int count_ GUARDED_BY(mu_) = 0;
};

}  // namespace

int main() {
  Counter c;
  c.WriteWithoutLock();
  c.CallsLockedWithoutLock();
  c.TakesAHeldLock();
  return c.ReadWithoutLock() + c.Fine();
}
