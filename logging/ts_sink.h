// Where a finished engine/launcher log line goes. The deliverables write it
// to the Android log and to <storage>/tsxxx.txt (ts_sink.cc); the fuzz build
// drops it (quiet_sink.cc), so that millions of runs stay off the disk while
// every line is still formatted and built.
#ifndef VARNO_LOGGING_TS_SINK_H_
#define VARNO_LOGGING_TS_SINK_H_

#include <cstddef>

namespace logging {

// Tag of the engine and launcher lines.
constexpr const char kTsTag[] = "tslog";

// Hands `line` (length bytes, zero-terminated) on. Never throws.
void EmitTsLine(const char* line, size_t length) noexcept;

}  // namespace logging

#endif  // VARNO_LOGGING_TS_SINK_H_
