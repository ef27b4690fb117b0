#include "platform/abi_guard.h"

#include <cstdio>

#include "platform/platform.h"

namespace platform {

void LogAbiException(const char* name, const char* what) noexcept {
  // Formatted on the stack: the exception may have been a failed allocation.
  char line[512];
  if (what != nullptr) {
    std::snprintf(line, sizeof(line), "%s Exception: %s\n", name, what);
  } else {
    std::snprintf(line, sizeof(line), "%s Exception\n", name);
  }
  try {
    AndroidLogWrite(kLogDebug, "varno-abi", line);
  } catch (...) {
    // The host stand-in builds a string; without memory the line is lost.
  }
}

}  // namespace platform
