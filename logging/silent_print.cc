#include "logging/silent_print.h"

#include <cstdio>
#include <string>

#include "platform/abi_guard.h"
#include "platform/export.h"
#include "platform/mutex.h"

namespace {

struct OpenLog {
  ts::Mutex mutex;
  std::string path GUARDED_BY(mutex);
  FILE* file GUARDED_BY(mutex) = nullptr;
};

OpenLog& TheLog() {
  // Never destroyed: the file stays open for the life of the process.
  static OpenLog* log = new OpenLog;
  return *log;
}

}  // namespace

extern "C" {

VARNO_EXPORT int TSPrint(const char* /*format*/, ...) {
  return platform::AbiGuard("TSPrint", 0, [] { return 0; });
}

VARNO_EXPORT int TSPrint2(const char* /*text*/, char* /*out*/) {
  return platform::AbiGuard("TSPrint2", 0, [] { return 0; });
}

VARNO_EXPORT void ExChange(const char* /*text*/, int /*length*/) {
  platform::AbiGuard("ExChange", [] {});
}

VARNO_EXPORT void TSInitLogPath(const char* path) {
  platform::AbiGuard("TSInitLogPath", [&] {
    if (path == nullptr) return;
    OpenLog& log = TheLog();
    ts::MutexLock lock(&log.mutex);
    if (log.file != nullptr && log.path == path) return;
    if (log.file != nullptr) {
      fclose(log.file);
      log.file = nullptr;
    }
    try {
      log.path = path;
    } catch (...) {
      return;  // no memory: the log stays closed
    }
    log.file = fopen(path, "ab+");
  });
}

}  // extern "C"
