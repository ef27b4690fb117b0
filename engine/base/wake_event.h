// A wake-up descriptor: an eventfd that a waiting thread keeps in its poll
// set and another thread makes readable. It stays readable until drained,
// so a notification made before the wait began still ends it. Notify and
// the poll may come from any thread; Open and the destructor from the
// owner, while no other thread uses the object.
//
//   WakeEvent stop;
//   if (!stop.Open()) return false;
//   ...                               // worker thread
//   while (!stop.Nap(100)) DoWork();  // until Notify
//   ...                               // owner
//   stop.Notify();
#ifndef VARNO_ENGINE_BASE_WAKE_EVENT_H_
#define VARNO_ENGINE_BASE_WAKE_EVENT_H_

namespace ts {

class WakeEvent {
 public:
  WakeEvent() = default;
  ~WakeEvent();
  WakeEvent(const WakeEvent&) = delete;
  WakeEvent& operator=(const WakeEvent&) = delete;

  // Creates the descriptor (close-on-exec, non-blocking); false when none
  // could be made. Until then fd() is -1 and the calls below do nothing.
  bool Open();
  bool IsOpen() const { return fd_ >= 0; }
  // For a poll or epoll set: readable once notified, until drained.
  int fd() const { return fd_; }
  // Makes the descriptor readable; false when that failed (not open).
  bool Notify();
  // Makes it unreadable again (takes every notification so far).
  void Drain();
  // Waits up to `ms` (-1: no bound) for a notification, which it leaves in
  // place; true when one came.
  bool Nap(int ms) const;

 private:
  int fd_ = -1;
};

}  // namespace ts

#endif  // VARNO_ENGINE_BASE_WAKE_EVENT_H_
