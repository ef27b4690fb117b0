// The one-slot result mailbox between the launcher's report callback and the
// poll thread, and the run's stop and finish flags.
//
// Thread contract: Post runs on the start method's thread (inside the
// launcher), Take and WaitFor on the poll thread, Reset on the start method's
// thread before the poll thread starts, Wake on any thread. One mutex guards
// the slot; the flags are atomics, and whoever sets one calls Wake so that a
// waiting poll thread sees it at once.
#ifndef VARNO_BRIDGES_UDP_QOS_MAILBOX_H_
#define VARNO_BRIDGES_UDP_QOS_MAILBOX_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace udp_bridge {

// One result as the poll thread hands it to Java.
struct QosSlot {
  uint32_t kind = 0;    // 1, 2, 3 or 5
  uint32_t upload = 0;  // 0 for kinds 1 and 2, 1 for kinds 3 and 5
  int64_t speed2 = 0;   // average speed, bits/s
  int64_t speed = -1;   // interval speed (progress) or average speed (final); -1: nothing new
};

struct RunFlags {
  std::atomic<bool> stop{false};    // g_stop: Java asked for a stop
  std::atomic<bool> finish{false};  // g_finish: the running test is over
};

class QosMailbox {
 public:
  // Empties the slot (speed -1).
  void Reset();
  // Stores the newest result of `kind` from the launcher's `record` (the
  // record layouts of engine/core/result_records.h); other kinds leave the
  // slot unchanged.
  void Post(int32_t kind, const void* record);
  // Takes the result if there is a new one (speed not negative) and marks
  // the slot empty.
  bool Take(QosSlot* out);
  // Sleeps up to `timeout`, or less once `flags` has stop or finish set and
  // Wake was called.
  void WaitFor(std::chrono::milliseconds timeout, const RunFlags& flags);
  void Wake();

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  QosSlot slot_;
};

// A "qoscallback" "(IJJJ)I" call: (state, speed, 1000, speed2).
struct JavaQos {
  int32_t state;  // 0/1 download/upload progress, 2/3 download/upload final
  int64_t speed;
  int64_t unit;  // always 1000
  int64_t speed2;
};

inline bool IsFinal(const QosSlot& s) { return s.kind == 2 || s.kind == 5; }

inline JavaQos ToJavaQos(const QosSlot& s) {
  int32_t state = static_cast<int32_t>(s.upload) + (IsFinal(s) ? 2 : 0);
  return JavaQos{state, s.speed, 1000, s.speed2};
}

}  // namespace udp_bridge

#endif  // VARNO_BRIDGES_UDP_QOS_MAILBOX_H_
