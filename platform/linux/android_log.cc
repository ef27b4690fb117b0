// Host stand-in for the Android log: standard error, one write per line.
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

#include "platform/platform.h"

namespace platform {
namespace {
std::atomic<bool> g_to_stderr{true};
}  // namespace

void SetHostLogToStderr(bool enabled) { g_to_stderr.store(enabled); }

void AndroidLogWrite(int /*priority*/, const char* tag, const char* text) {
  if (!g_to_stderr.load(std::memory_order_relaxed)) return;
  std::string line = std::string(tag) + ": " + text;
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  // One write call keeps lines of concurrent threads apart.
  ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}

}  // namespace platform
