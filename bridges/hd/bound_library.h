// The HTTP test library loaded at run time by path, with its six entry
// points bound by name, and the test handles given out to Java.
//
// Threads: Java threads call in any order; the binding and the handles are
// guarded by their own locks. Entry points are copied out and called
// without a lock held (HD03 blocks for a whole test).
#ifndef VARNO_BRIDGES_HD_BOUND_LIBRARY_H_
#define VARNO_BRIDGES_HD_BOUND_LIBRARY_H_

#include "bridges/hd/handle_table.h"
#include "platform/mutex.h"
#include "transfer/http/http_api.h"

namespace bridge::hd {

struct EntryPoints {
  HD01Function pA01 = nullptr;
  HD02Function pA02 = nullptr;
  HD03Function pA03 = nullptr;
  HD04Function pA04 = nullptr;
  HD05Function pA05 = nullptr;
  HD06Function pA06 = nullptr;
};

class HdLibrary {
 public:
  // Loads the library (lazy binding) and binds HD01..HD06 in order. 1 when
  // all were found; else 0 with nothing left bound.
  int Init(const char* path) EXCLUDES(mutex_);
  // Destroys the contexts Java still holds (their threads run the library's
  // code), then unloads the library.
  void UnInit() EXCLUDES(mutex_);
  EntryPoints entry_points() const EXCLUDES(mutex_);

  HandleTable& handles() { return handles_; }

 private:
  mutable ts::Mutex mutex_;
  void* g_hdll_ GUARDED_BY(mutex_) = nullptr;
  EntryPoints entry_ GUARDED_BY(mutex_);
  HandleTable handles_;
};

}  // namespace bridge::hd

#endif  // VARNO_BRIDGES_HD_BOUND_LIBRARY_H_
