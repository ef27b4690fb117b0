/*
 * Exported C entry points of the engine and launcher log. The print calls build a line in fixed
 * stack buffers and hand it to EmitTsLine, which decides where it goes; each body runs inside
 * AbiGuard, so no exception reaches the caller.
 */
#include "logging/ts_print.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "logging/log_file.h"
#include "logging/log_line.h"
#include "logging/ts_sink.h"
#include "platform/abi_guard.h"
#include "platform/export.h"

namespace {

// Also the size TSPrint2 assumes for the caller's buffer, so raising it would overrun callers that
// provide 5120 bytes.
constexpr size_t kBufferSize = 5120;

}  // namespace

extern "C" {

VARNO_EXPORT int TSPrint(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int result = platform::AbiGuard("TSPrint", 0, [&] {
    char message[kBufferSize];
    logging::FormatMessage(message, sizeof(message), format, args);
    char line[kBufferSize];
    size_t length = logging::BuildLine(line, sizeof(line), logging::NowForLine(), true,
                                       logging::kTsTag, message);
    logging::EmitTsLine(line, length);
    return 0;
  });
  // Reached even when the body throws, because AbiGuard catches everything and returns the
  // fallback.
  va_end(args);
  return result;
}

VARNO_EXPORT int TSPrint2(const char* text, char* out) {
  return platform::AbiGuard("TSPrint2", 0, [&] {
    // Without a buffer nothing is logged either; a null text, by contrast, logs an empty message.
    if (out == nullptr) return 0;
    size_t length = logging::BuildLine(out, kBufferSize, logging::NowForLine(), false,
                                       logging::kTsTag, text != nullptr ? text : "");
    char line[kBufferSize];
    // The sink gets a private copy. BuildLine returns at most 5119, so with the terminating zero
    // the copy fits exactly.
    memcpy(line, out, length + 1);
    logging::EmitTsLine(line, length);
    return 0;
  });
}

VARNO_EXPORT void ExChange(const char* /*text*/, int /*length*/) {
  platform::AbiGuard("ExChange", [] {});
}

VARNO_EXPORT int64_t getFileSize(const char* path) {
  return platform::AbiGuard("getFileSize", int64_t{-1}, [&]() -> int64_t {
    return path != nullptr ? logging::FileSizeBySeek(path) : -1;
  });
}

}  // extern "C"
