// Host stand-in for the Android log: standard error, one write per line.
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/platform.h"

namespace platform {

void AndroidLogWrite(int /*priority*/, const char* tag, const char* text) {
  std::string line = std::string(tag) + ": " + text;
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  // One write call keeps lines of concurrent threads apart.
  ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}

}  // namespace platform
