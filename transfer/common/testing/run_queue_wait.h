// How long the kernel kept threads waiting for a CPU: the run-queue wait of
// every thread of this process and of a peer process
// (/proc/<pid>/task/<tid>/schedstat, second field, ns), read at a moment.
// Two readings tell how long, between them, the threads that move a
// transfer's data were ready to run but not run.
//
//   RunQueueReading a = ReadRunQueue(peer_pid);   // in one report callback
//   RunQueueReading b = ReadRunQueue(peer_pid);   // in the next one
//   int64_t held_ns = DataThreadsWaitNs(a, b);
#ifndef VARNO_TRANSFER_COMMON_TESTING_RUN_QUEUE_WAIT_H_
#define VARNO_TRANSFER_COMMON_TESTING_RUN_QUEUE_WAIT_H_

#include <sys/types.h>

#include <cstdint>
#include <map>

namespace testing_support {

struct RunQueueReading {
  bool valid = false;             // false: never read, or /proc has no schedstat
  pid_t reader = 0;               // the thread that took the reading (a report callback's)
  std::map<pid_t, int64_t> own;   // thread id -> run-queue wait, ns
  std::map<pid_t, int64_t> peer;  // the same for the peer process
};

// Reads this process's threads and, when `peer` > 0, the peer's threads.
RunQueueReading ReadRunQueue(pid_t peer);

// The run-queue wait between `from` and `to` of the threads that move data:
// the longest wait of one of this process's threads (one thread drives every
// transfer and its pacer; the threads that took the readings only count and
// report, so they are left out), plus the longest wait of one of the peer's
// threads (a hold-up of the peer and one of ours may fall at different
// moments, and each costs the transfer time). A thread that started after
// `from` counts from zero. 0 when either reading is not valid.
int64_t DataThreadsWaitNs(const RunQueueReading& from, const RunQueueReading& to);

}  // namespace testing_support

#endif  // VARNO_TRANSFER_COMMON_TESTING_RUN_QUEUE_WAIT_H_
