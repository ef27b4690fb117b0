#include <string>

#include "platform/mutex.h"
#include "platform/platform.h"

namespace platform {
namespace {

struct StorageState {
  ts::Mutex mutex;
  std::string dir GUARDED_BY(mutex) = VARNO_STORAGE_DIR;
};

StorageState& Storage() {
  static StorageState state;
  return state;
}

}  // namespace

std::string StorageDir() {
  StorageState& s = Storage();
  ts::MutexLock lock(&s.mutex);
  return s.dir;
}

void SetStorageDirForTesting(const std::string& dir) {
  StorageState& s = Storage();
  ts::MutexLock lock(&s.mutex);
  s.dir = dir;
}

}  // namespace platform
