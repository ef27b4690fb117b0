/*
 * Turns a clock reading, a tag and a message into one zero-terminated log line in a caller's
 * buffer. FormatMessage expands the arguments first; BuildLine then adds the prefix and lets the
 * newline rule settle the end. Text that does not fit is cut, and returned lengths leave out the
 * terminating zero.
 */
#include "logging/log_line.h"

#include <sys/time.h>

#include <cstdio>
#include <cstring>
#include <ctime>

namespace logging {

LineTime NowForLine() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  time_t secs = tv.tv_sec;
  struct tm local;
  localtime_r(&secs, &local);
  return LineTime{local.tm_hour, local.tm_min, local.tm_sec, static_cast<long>(tv.tv_usec)};
}

void FormatMessage(char* out, size_t size, const char* format, va_list args) {
  if (size == 0) return;
  if (format == nullptr || vsnprintf(out, size, format, args) < 0) out[0] = '\0';
}

size_t ApplyNewlineRule(char* line, size_t length) {
  // Only the next-to-last character is looked at: a line cut to its buffer
  // right after a newline of the message ends there too.
  if (length > 1 && line[length - 2] == '\n') line[--length] = '\0';
  return length;
}

size_t BuildLine(char* out, size_t size, const LineTime& t, bool with_micros, const char* tag,
                 const char* message) {
  if (size == 0) return 0;
  int n = with_micros ? snprintf(out, size, "%02d:%02d:%02d:%03ld [%s] %s\n", t.hour, t.minute,
                                 t.second, t.micros, tag, message)
                      : snprintf(out, size, "%02d:%02d:%02d [%s] %s\n", t.hour, t.minute, t.second,
                                 tag, message);
  if (n < 0) {
    out[0] = '\0';
    return 0;
  }
  // snprintf returns the uncut length: with size 32 and n 114 only 31 characters are stored, so 31
  // is the length.
  size_t length = static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
  return ApplyNewlineRule(out, length);
}

}  // namespace logging
