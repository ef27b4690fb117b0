// The bridges' one-slot mailbox between the thread that receives a test's
// reports (the launcher's report callback, the HTTP library's quality
// thread) and the poll thread that hands them to Java, plus the end of the
// run that lets the poll thread go.
//
// Thread contract: Put and Clear from the reporting threads, Take and
// WaitFor on the poll thread, Reset on the start method's thread before the
// poll thread starts, Close on any thread. One mutex guards the slot and the
// closed mark; Close wakes a waiting poll thread at once.
#ifndef VARNO_BRIDGES_COMMON_MAILBOX_H_
#define VARNO_BRIDGES_COMMON_MAILBOX_H_

#include <chrono>
#include <optional>

#include "platform/mutex.h"

namespace bridge {

template <typename Slot>
class Mailbox {
 public:
  // Empty and open, for the next run.
  void Reset() EXCLUDES(mutex_) {
    ts::MutexLock lock(&mutex_);
    slot_.reset();
    closed_ = false;
  }
  // The newest report replaces one not yet taken.
  void Put(const Slot& slot) EXCLUDES(mutex_) {
    ts::MutexLock lock(&mutex_);
    slot_ = slot;
  }
  // Drops a report not yet taken.
  void Clear() EXCLUDES(mutex_) {
    ts::MutexLock lock(&mutex_);
    slot_.reset();
  }
  // The report, if there is a new one; the slot is empty afterwards.
  std::optional<Slot> Take() EXCLUDES(mutex_) {
    ts::MutexLock lock(&mutex_);
    std::optional<Slot> taken;
    taken.swap(slot_);
    return taken;
  }
  // The run is over (it ended or was stopped): WaitFor returns at once.
  void Close() EXCLUDES(mutex_) {
    {
      ts::MutexLock lock(&mutex_);
      closed_ = true;
    }
    wake_.NotifyAll();
  }
  // Sleeps up to `timeout` or until Close; true once closed.
  bool WaitFor(std::chrono::milliseconds timeout) EXCLUDES(mutex_) {
    ts::MutexLock lock(&mutex_);
    return wake_.WaitFor(lock, timeout, [this]() REQUIRES(mutex_) { return closed_; });
  }

 private:
  ts::Mutex mutex_;
  ts::CondVar wake_;
  std::optional<Slot> slot_ GUARDED_BY(mutex_);
  bool closed_ GUARDED_BY(mutex_) = false;
};

}  // namespace bridge

#endif  // VARNO_BRIDGES_COMMON_MAILBOX_H_
