// File rules of the log module: measuring, size limits, one-write appends.
#ifndef VARNO_LOGGING_LOG_FILE_H_
#define VARNO_LOGGING_LOG_FILE_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace logging {

// The engine and launcher log: deleted before a write once it exceeds this.
constexpr int64_t kTsLogMaxBytes = 50791520;
// A bridge log: emptied before a write once it exceeds this.
constexpr long kBridgeLogMaxBytes = 31457280;

// Size of a file by seeking to its end; -1 when it cannot be opened, is a
// directory, or does not fit off_t (above 2 GiB on 32-bit Android).
int64_t FileSizeBySeek(const char* path);

// Appends `line` with one write call; silently skipped when the file cannot
// be opened.
void AppendLine(const std::string& path, const char* line, size_t length);

// The engine/launcher rule: delete the file when it is larger than
// kTsLogMaxBytes, then append.
void AppendWithDeleteRule(const std::string& path, const char* line, size_t length);

// The bridge rule: open for appending; when the file already holds more than
// kBridgeLogMaxBytes, empty it first; then append.
void AppendWithTruncateRule(const std::string& path, const char* line, size_t length);

}  // namespace logging

#endif  // VARNO_LOGGING_LOG_FILE_H_
