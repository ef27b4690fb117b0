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
#include <vector>

#include "platform/mutex.h"

namespace bridge::hd {

class HandleTable {
 public:
  // A new handle for `context` (not null); 0 when none is free.
  int32_t Add(void* context) EXCLUDES(mutex_);
  // The context of `handle`, or null.
  void* Find(int32_t handle) const EXCLUDES(mutex_);
  // Forgets `handle`; returns its context, or null.
  void* Remove(int32_t handle) EXCLUDES(mutex_);
  // Forgets every handle; returns their contexts.
  std::vector<void*> RemoveAll() EXCLUDES(mutex_);

 private:
  mutable ts::Mutex mutex_;
  std::map<int32_t, void*> contexts_ GUARDED_BY(mutex_);
  int32_t last_ GUARDED_BY(mutex_) = 0;  // handles count up from 1 and wrap, skipping live ones
};

}  // namespace bridge::hd

#endif  // VARNO_BRIDGES_HD_HANDLE_TABLE_H_
