// The HTTP test library's log entry points: present for its callers, silent.
#ifndef VARNO_LOGGING_SILENT_PRINT_H_
#define VARNO_LOGGING_SILENT_PRINT_H_

#include "platform/export.h"

extern "C" {

// Write nothing; return 0.
VARNO_EXPORT int TSPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
VARNO_EXPORT int TSPrint2(const char* text, char* out);
VARNO_EXPORT void ExChange(const char* text, int length);

// Remembers `path` and keeps that file open for appending (created when
// missing). A second call with the same path keeps the open file; another
// path closes the old file first. Nothing is written to it by this library.
VARNO_EXPORT void TSInitLogPath(const char* path);

}  // extern "C"

#endif  // VARNO_LOGGING_SILENT_PRINT_H_
