// Compiled once per bridge with VARNO_LOG_TAG set to the bridge's tag.
#include "logging/common_printf.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "logging/log_file.h"
#include "logging/log_line.h"
#include "platform/platform.h"

#ifndef VARNO_LOG_TAG
#error "VARNO_LOG_TAG must name the bridge's log tag"
#endif

namespace {

logging::LogFileSlot g_bridge_log(logging::SizeRule::kTruncate);

logging::KeptLogFile& BridgeLog() { return g_bridge_log.Get(); }

// When the image holding this log is unloaded (or the process ends).
__attribute__((destructor)) void CloseBridgeLog() { g_bridge_log.Close(); }

}  // namespace

void common_printf(const char* format, ...) {
  constexpr size_t kBufferSize = 10240;
  char message[kBufferSize];
  va_list args;
  va_start(args, format);
  logging::FormatMessage(message, sizeof(message), format, args);
  va_end(args);
  char line[kBufferSize];
  size_t length =
      logging::BuildLine(line, sizeof(line), logging::NowForLine(), false, VARNO_LOG_TAG, message);
  printf("%s", line);
  fflush(stdout);
  // Without memory for the path the line is dropped: no exception leaves a
  // log call.
  try {
    platform::AndroidLogWrite(platform::kLogDebug, VARNO_LOG_TAG, line);
    std::string path = platform::StorageDir() + VARNO_LOG_TAG + ".log";
    BridgeLog().Append(path, line, length);
  } catch (...) {
  }
}
