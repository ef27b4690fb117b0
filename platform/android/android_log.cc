#include <android/log.h>

#include "platform/platform.h"

namespace platform {

void AndroidLogWrite(int priority, const char* tag, const char* text) {
  __android_log_write(priority, tag, text);
}

// The device always writes its Android log.
void SetHostLogToStderr(bool) {}

}  // namespace platform
