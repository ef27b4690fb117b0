// The engine and launcher log: time-stamped lines under the tag "tslog" to the
// Android log and to <storage>/tsxxx.txt. Callable from any thread.
#ifndef VARNO_LOGGING_TS_PRINT_H_
#define VARNO_LOGGING_TS_PRINT_H_

#include <cstdint>

#include "platform/export.h"

extern "C" {

// printf-style; messages beyond 5120 bytes are cut. Returns 0.
VARNO_EXPORT int TSPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Logs `text` without the sub-second field and leaves the finished line in
// `out`, which must hold 5120 bytes. Returns 0.
VARNO_EXPORT int TSPrint2(const char* text, char* out);

// Receives every finished line before it is written to the file. Does
// nothing; kept as the hook the device build has.
VARNO_EXPORT void ExChange(const char* text, int length);

// Size of a file in bytes found by seeking to its end; -1 when it cannot be
// opened.
VARNO_EXPORT int64_t getFileSize(const char* path);

}  // extern "C"

#endif  // VARNO_LOGGING_TS_PRINT_H_
