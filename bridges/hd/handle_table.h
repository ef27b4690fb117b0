// Test handles as Java sees them: Java carries a handle in an int, which
// cannot hold a 64-bit pointer, so the bridge hands out small non-zero
// integers and keeps the contexts they stand for. 0 is "no handle"; a handle
// that was never given out or was released finds nothing.
//
// Threads: any; one mutex.
#ifndef VARNO_BRIDGES_HD_HANDLE_TABLE_H_
#define VARNO_BRIDGES_HD_HANDLE_TABLE_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace bridge::hd {

class HandleTable {
 public:
  // A new handle for `context` (not null); 0 when none is free.
  int32_t Add(void* context);
  // The context of `handle`, or null.
  void* Find(int32_t handle) const;
  // Forgets `handle`; returns its context, or null.
  void* Remove(int32_t handle);
  // Forgets every handle; returns their contexts.
  std::vector<void*> RemoveAll();

 private:
  mutable std::mutex mutex_;
  std::map<int32_t, void*> contexts_;
  int32_t last_ = 0;  // handles count up from 1 and wrap, skipping live ones
};

}  // namespace bridge::hd

#endif  // VARNO_BRIDGES_HD_HANDLE_TABLE_H_
