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
  m_dir = std::string(tmpl) + "/";
  const long long kbps = (bits_per_second > 0 ? bits_per_second : 100000000) / 1000;
  FILE* f = fopen((m_dir + "config.json").c_str(), "w");
  if (f == nullptr) return;
  fprintf(f, "{\"WIFI\": {\"maxUpSpeed\": %lld, \"maxDownSpeed\": %lld}}\n", kbps, kbps);
  fclose(f);
  m_saved = current;
  platform::SetStorageDirForTesting(m_dir);
}

PulseConfigScope::~PulseConfigScope() {
  if (!m_saved.empty()) platform::SetStorageDirForTesting(m_saved);
  if (m_dir.empty()) return;
  // The engine may have logged into the stand-in directory meanwhile.
  for (const char* name : {"config.json", "tsxxx.txt"}) unlink((m_dir + name).c_str());
  rmdir(m_dir.c_str());
}

}  // namespace runner
