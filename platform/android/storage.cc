#include <string>

#include "platform/platform.h"

namespace platform {

std::string StorageDir() { return "/sdcard/"; }

// The device's storage directory is fixed.
void SetStorageDirForTesting(const std::string&) {}

}  // namespace platform
