#include "logging/silent_print.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "platform/abi_guard.h"
#include "platform/export.h"

namespace {

struct OpenLog {
  std::mutex mutex;
  std::string path;
  FILE* file = nullptr;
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
    std::lock_guard<std::mutex> lock(log.mutex);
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
