#include "logging/ts_print.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "logging/log_file.h"
#include "logging/log_line.h"
#include "platform/platform.h"

namespace {

constexpr size_t kBufferSize = 5120;
constexpr const char kTag[] = "tslog";
constexpr const char kFileName[] = "tsxxx.txt";

// Without memory for the path the line is dropped: no exception leaves a
// log call.
void Emit(const char* line, size_t length) noexcept {
  try {
    platform::AndroidLogWrite(platform::kLogDebug, kTag, line);
    std::string path = platform::StorageDir() + kFileName;
    ExChange(line, static_cast<int>(length));
    logging::AppendWithDeleteRule(path, line, length);
  } catch (...) {
  }
}

}  // namespace

extern "C" {

int TSPrint(const char* format, ...) {
  char message[kBufferSize];
  va_list args;
  va_start(args, format);
  logging::FormatMessage(message, sizeof(message), format, args);
  va_end(args);
  char line[kBufferSize];
  size_t length =
      logging::BuildLine(line, sizeof(line), logging::NowForLine(), true, kTag, message);
  Emit(line, length);
  return 0;
}

int TSPrint2(const char* text, char* out) {
  if (out == nullptr) return 0;
  size_t length = logging::BuildLine(out, kBufferSize, logging::NowForLine(), false, kTag,
                                     text != nullptr ? text : "");
  char line[kBufferSize];
  memcpy(line, out, length + 1);
  Emit(line, length);
  return 0;
}

void ExChange(const char* /*text*/, int /*length*/) {}

int64_t getFileSize(const char* path) {
  return path != nullptr ? logging::FileSizeBySeek(path) : -1;
}

}  // extern "C"
