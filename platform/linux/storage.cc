/*
 * Keeps the host's storage directory in one process-wide string, read and replaced under a mutex
 * so that callers get a whole copy.
 */
#include <mutex>
#include <string>

#include "platform/platform.h"

namespace platform {
namespace {

std::mutex& DirMutex() {
  static std::mutex m;
  return m;
}

std::string& Dir() {
  static std::string dir = VARNO_STORAGE_DIR;
  return dir;
}

}  // namespace

std::string StorageDir() {
  std::lock_guard<std::mutex> lock(DirMutex());
  return Dir();
}

void SetStorageDirForTesting(const std::string& dir) {
  std::lock_guard<std::mutex> lock(DirMutex());
  Dir() = dir;
}

}  // namespace platform
