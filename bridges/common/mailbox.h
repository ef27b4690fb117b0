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
#include <condition_variable>
#include <mutex>
#include <optional>

namespace bridge {

template <typename Slot>
class Mailbox {
 public:
  // Empty and open, for the next run.
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    slot_.reset();
    closed_ = false;
  }
  // The newest report replaces one not yet taken.
  void Put(const Slot& slot) {
    std::lock_guard<std::mutex> lock(mutex_);
    slot_ = slot;
  }
  // Drops a report not yet taken.
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    slot_.reset();
  }
  // The report, if there is a new one; the slot is empty afterwards.
  std::optional<Slot> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::optional<Slot> taken;
    taken.swap(slot_);
    return taken;
  }
  // The run is over (it ended or was stopped): WaitFor returns at once.
  void Close() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
    }
    wake_.notify_all();
  }
  // Sleeps up to `timeout` or until Close; true once closed.
  bool WaitFor(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return wake_.wait_for(lock, timeout, [this] { return closed_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<Slot> slot_;
  bool closed_ = false;
};

}  // namespace bridge

#endif  // VARNO_BRIDGES_COMMON_MAILBOX_H_
