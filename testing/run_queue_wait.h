// How long the kernel kept threads waiting for a CPU: the run-queue wait of
// every thread of this process and of a peer process
// (/proc/<pid>/task/<tid>/schedstat, second field, ns), read at a moment.
// Two readings tell how long, between them, the threads that move a
// transfer's data were ready to run but not run.
//
//   RunQueueReading a = ReadRunQueue(peer_pid);   // in one report callback
//   RunQueueReading b = ReadRunQueue(peer_pid);   // in the next one
//   RunQueueWait held = DataThreadsWait(a, b);
#ifndef VARNO_TESTING_RUN_QUEUE_WAIT_H_
#define VARNO_TESTING_RUN_QUEUE_WAIT_H_

#include <sys/types.h>

#include <cstdint>
#include <map>

namespace varno_testing {

struct RunQueueReading {
  bool valid = false;             // false: never read, or /proc has no schedstat
  pid_t reader = 0;               // the thread that took the reading (a report callback's)
  std::map<pid_t, int64_t> own;   // thread id -> run-queue wait, ns
  std::map<pid_t, int64_t> peer;  // the same for the peer process
};

// The run-queue wait between two readings of the threads that move data.
struct RunQueueWait {
  int64_t own_ns = 0;   // the longest of one of this process's threads
  int64_t peer_ns = 0;  // the longest of one of the peer's threads
  int64_t total_ns() const { return own_ns + peer_ns; }
};

// Reads this process's threads and, when `peer` > 0, the peer's threads.
RunQueueReading ReadRunQueue(pid_t peer);

// The run-queue wait between `from` and `to` of the threads that move data:
// the longest wait of one of this process's threads (one thread drives every
// transfer and its pacer; the threads that took the readings only count and
// report, so they are left out), and the longest wait of one of the peer's
// threads. Their total is what the transfers may have lost: a hold-up of the
// peer and one of ours may fall at different moments, and each costs time.
// A thread that started after `from` counts from zero. Nothing when either
// reading is not valid.
RunQueueWait DataThreadsWait(const RunQueueReading& from, const RunQueueReading& to);

}  // namespace varno_testing

#endif  // VARNO_TESTING_RUN_QUEUE_WAIT_H_
