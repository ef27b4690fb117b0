#include "tools/runner/pulse_config_scope.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>

#include "platform/platform.h"

namespace runner {

PulseConfigScope::PulseConfigScope(int64_t bits_per_second) {
  const std::string current = platform::StorageDir();
  if (access((current + "config.json").c_str(), F_OK) == 0) return;  // the user's own
  char tmpl[] = "/tmp/varno-runner-pulse-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return;
  dir_ = std::string(tmpl) + "/";
  const long long kbps = (bits_per_second > 0 ? bits_per_second : 100000000) / 1000;
  FILE* f = fopen((dir_ + "config.json").c_str(), "w");
  if (f == nullptr) return;
  fprintf(f, "{\"WIFI\": {\"maxUpSpeed\": %lld, \"maxDownSpeed\": %lld}}\n", kbps, kbps);
  fclose(f);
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
