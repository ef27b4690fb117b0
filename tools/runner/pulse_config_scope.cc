/*
 * Writes a temporary configuration file and points the platform's storage directory at it for the
 * lifetime of one object, unless a config.json already exists.
 */
#include "tools/runner/pulse_config_scope.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>

#include "platform/platform.h"

namespace runner {

std::string PulseConfigText(int64_t bits_per_second) {
  // Integer kbit/s: 20000000 gives 20000, while zero or a negative rate gives 100000.
  const long long kbps = (bits_per_second > 0 ? bits_per_second : 100000000) / 1000;
  char text[128];
  snprintf(text, sizeof(text), "{\"WIFI\": {\"maxUpSpeed\": %lld, \"maxDownSpeed\": %lld}}\n", kbps,
           kbps);
  return text;
}

PulseConfigScope::PulseConfigScope(int64_t bits_per_second) {
  const std::string current = platform::StorageDir();
  if (access((current + "config.json").c_str(), F_OK) == 0) return;  // the user's own
  char tmpl[] = "/tmp/varno-runner-pulse-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return;
  // Set before the file is opened, so the destructor removes the directory even if fopen fails.
  dir_ = std::string(tmpl) + "/";
  FILE* f = fopen((dir_ + "config.json").c_str(), "w");
  if (f == nullptr) return;
  fputs(PulseConfigText(bits_per_second).c_str(), f);
  fclose(f);
  // Stays empty on every early return, which tells the destructor there is nothing to restore.
  saved_ = current;
  platform::SetStorageDirForTesting(dir_);
}

PulseConfigScope::~PulseConfigScope() {
  if (!saved_.empty()) platform::SetStorageDirForTesting(saved_);
  if (dir_.empty()) return;
  // The engine may have logged into the stand-in directory meanwhile.
  for (const char* name : {"config.json", "tsxxx.txt"}) unlink((dir_ + name).c_str());
  rmdir(dir_.c_str());
}

}  // namespace runner
