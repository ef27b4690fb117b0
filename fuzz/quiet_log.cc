// The engine and launcher log for fuzz targets: every message is formatted
// (so that a bad format or argument still shows under the sanitizers) and
// then dropped, which keeps millions of runs off the disk.
#include <cstdarg>
#include <cstdio>

#include "logging/ts_print.h"

extern "C" int TSPrint(const char* format, ...) {
  char line[5120];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  return 0;
}
