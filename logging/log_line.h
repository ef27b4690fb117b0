// Building one log line: time prefix, tag, message, exactly one newline.
#ifndef VARNO_LOGGING_LOG_LINE_H_
#define VARNO_LOGGING_LOG_LINE_H_

#include <cstdarg>
#include <cstddef>

namespace logging {

// Local wall-clock reading used in line prefixes.
struct LineTime {
  int hour;
  int minute;
  int second;
  long micros;  // microseconds within the second
};

LineTime NowForLine();

// printf-style formatting into out[size], cut to fit; an encoding error
// leaves an empty message.
void FormatMessage(char* out, size_t size, const char* format, va_list args);

// Formats "%02d:%02d:%02d:%03d [tag] message\n" (with_micros) or
// "%02d:%02d:%02d [tag] message\n" into out[size], cut to size - 1 when it
// does not fit, then applies the newline rule. Returns the line length.
size_t BuildLine(char* out, size_t size, const LineTime& t, bool with_micros, const char* tag,
                 const char* message);

// The newline rule: when the next-to-last character of a line of more than
// one character is a newline (the message brought its own), the last
// character is dropped, so every line ends with exactly one newline; that
// includes a line cut to its buffer just after a newline of the message.
// Returns the new length.
size_t ApplyNewlineRule(char* line, size_t length);

}  // namespace logging

#endif  // VARNO_LOGGING_LOG_LINE_H_
