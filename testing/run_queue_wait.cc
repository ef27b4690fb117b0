#include "testing/run_queue_wait.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace varno_testing {
namespace {

// Thread id -> run-queue wait of every thread of `pid` (0: this process).
// Threads that end while they are read are left out.
std::map<pid_t, int64_t> ReadTasks(pid_t pid, bool* ok) {
  std::map<pid_t, int64_t> waits;
  const std::string dir = pid > 0 ? "/proc/" + std::to_string(pid) + "/task" : "/proc/self/task";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    *ok = false;
    return waits;
  }
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    FILE* f = std::fopen((dir + "/" + e->d_name + "/schedstat").c_str(), "r");
    if (f == nullptr) continue;
    unsigned long long run_ns = 0;
    unsigned long long wait_ns = 0;
    if (std::fscanf(f, "%llu %llu", &run_ns, &wait_ns) == 2) {
      waits[static_cast<pid_t>(std::atoi(e->d_name))] = static_cast<int64_t>(wait_ns);
    }
    std::fclose(f);
  }
  closedir(d);
  if (waits.empty()) *ok = false;
  return waits;
}

// The longest wait of one thread between two readings of one process,
// leaving out `skip_a` and `skip_b`.
int64_t LongestWait(const std::map<pid_t, int64_t>& from, const std::map<pid_t, int64_t>& to,
                    pid_t skip_a, pid_t skip_b) {
  int64_t longest = 0;
  for (const auto& [tid, wait] : to) {
    if (tid == skip_a || tid == skip_b) continue;
    const auto before = from.find(tid);
    longest = std::max(longest, wait - (before == from.end() ? 0 : before->second));
  }
  return longest;
}

}  // namespace

RunQueueReading ReadRunQueue(pid_t peer) {
  RunQueueReading r;
  r.reader = static_cast<pid_t>(syscall(SYS_gettid));
  bool ok = true;
  r.own = ReadTasks(0, &ok);
  if (peer > 0) r.peer = ReadTasks(peer, &ok);
  r.valid = ok;
  return r;
}

RunQueueWait DataThreadsWait(const RunQueueReading& from, const RunQueueReading& to) {
  RunQueueWait w;
  if (!from.valid || !to.valid) return w;
  w.own_ns = LongestWait(from.own, to.own, from.reader, to.reader);
  w.peer_ns = LongestWait(from.peer, to.peer, 0, 0);
  return w;
}

}  // namespace varno_testing
