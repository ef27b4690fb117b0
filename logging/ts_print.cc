#include "logging/ts_print.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "logging/log_file.h"
#include "logging/log_line.h"
#include "logging/ts_sink.h"

namespace {

constexpr size_t kBufferSize = 5120;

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
      logging::BuildLine(line, sizeof(line), logging::NowForLine(), true, logging::kTsTag, message);
  logging::EmitTsLine(line, length);
  return 0;
}

int TSPrint2(const char* text, char* out) {
  if (out == nullptr) return 0;
  size_t length = logging::BuildLine(out, kBufferSize, logging::NowForLine(), false,
                                     logging::kTsTag, text != nullptr ? text : "");
  char line[kBufferSize];
  memcpy(line, out, length + 1);
  logging::EmitTsLine(line, length);
  return 0;
}

void ExChange(const char* /*text*/, int /*length*/) {}

int64_t getFileSize(const char* path) {
  return path != nullptr ? logging::FileSizeBySeek(path) : -1;
}

}  // extern "C"
