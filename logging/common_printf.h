// A Java bridge's log: time-stamped lines under the bridge's tag to the
// Android log, to standard output and to <storage>/TAG.log. Callable from any
// thread.
#ifndef VARNO_LOGGING_COMMON_PRINTF_H_
#define VARNO_LOGGING_COMMON_PRINTF_H_

// printf-style; messages beyond 10240 bytes are cut.
void common_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

#endif  // VARNO_LOGGING_COMMON_PRINTF_H_
