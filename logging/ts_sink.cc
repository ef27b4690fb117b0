#include "logging/ts_sink.h"

#include <string>

#include "logging/log_file.h"
#include "logging/ts_print.h"
#include "platform/platform.h"

namespace logging {
namespace {
constexpr const char kFileName[] = "tsxxx.txt";

LogFileSlot g_ts_log(SizeRule::kDelete);

KeptLogFile& TsLog() { return g_ts_log.Get(); }

// When the image holding this log is unloaded (or the process ends).
__attribute__((destructor)) void CloseTsLog() { g_ts_log.Close(); }

}  // namespace

// Without memory for the path the line is dropped: no exception leaves a
// log call.
void EmitTsLine(const char* line, size_t length) noexcept {
  try {
    platform::AndroidLogWrite(platform::kLogDebug, kTsTag, line);
    std::string path = platform::StorageDir() + kFileName;
    ExChange(line, static_cast<int>(length));
    TsLog().Append(path, line, length);
  } catch (...) {
  }
}

}  // namespace logging
