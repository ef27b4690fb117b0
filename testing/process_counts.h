// Test helper: what this process holds, read from /proc/self, for tests that
// check that a run gives back every thread, descriptor and byte it took.
#ifndef VARNO_TESTING_PROCESS_COUNTS_H_
#define VARNO_TESTING_PROCESS_COUNTS_H_

#include <dirent.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace varno_testing {

// Entries of a /proc directory, without "." and "..".
inline int CountEntries(const char* path) {
  DIR* dir = opendir(path);
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

// Open descriptors (the one that reads the directory included).
inline int OpenFds() { return CountEntries("/proc/self/fd"); }
inline int Threads() { return CountEntries("/proc/self/task"); }

// A "Vm..." field of /proc/self/status in KiB ("VmRSS", "VmHWM"); -1 if absent.
inline long StatusKb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string key;
  long value = -1;
  while (in >> key) {
    if (key == field + ":") {
      in >> value;
      return value;
    }
    in.ignore(1 << 12, '\n');
  }
  return -1;
}

// The scheduler state of one of this process's threads ('R' running or
// runnable, 'S' asleep in a wait, ...), or '?' when it cannot be read.
inline char ThreadState(long tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(in, line);
  // The name in parentheses may hold spaces; the state follows its ") ".
  size_t end = line.rfind(')');
  return end != std::string::npos && end + 2 < line.size() ? line[end + 2] : '?';
}

// Polls `done` every 10 ms for up to `timeout_ms`: detached threads finish
// a moment after the call that ended them returns, and on a loaded machine
// under a sanitizer that moment can be long, so the bound is generous (it
// costs time only when something is really left behind).
inline bool Settles(const std::function<bool()>& done, int timeout_ms = 30000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace varno_testing

#endif  // VARNO_TESTING_PROCESS_COUNTS_H_
