#include "logging/silent_print.h"

#include <cstdio>
#include <mutex>
#include <string>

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

int TSPrint(const char* /*format*/, ...) { return 0; }

int TSPrint2(const char* /*text*/, char* /*out*/) { return 0; }

void ExChange(const char* /*text*/, int /*length*/) {}

void TSInitLogPath(const char* path) {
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
}

}  // extern "C"
