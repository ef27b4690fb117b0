// The emulator's command line and its named link presets. Link options in
// their plain form set both directions; "--up-" and "--down-" forms set one
// (up: client to server). A preset is applied first, whatever its place.
#ifndef VARNO_TOOLS_LINKEMU_LINK_OPTIONS_H_
#define VARNO_TOOLS_LINKEMU_LINK_OPTIONS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "tools/linkemu/delay_line.h"

namespace linkemu {

// The emulator's exit status when this machine refuses what a link needs
// (network namespaces, a TUN device); 1 is any other failure, 2 a bad
// command line. Callers tell a skip from a fault by it.
constexpr int kExitRefused = 3;

// The shortest queue --queue defaults to (links with little delay).
constexpr int64_t kMinQueueNs = 20'000'000;

struct LinkOptions {
  DirectionParams up, down;
  std::string name;    // namespace prefix; empty: one from the process id
  std::string logDir;  // empty: no per-packet log
  uint64_t seed = 1;
  int exitAfterSecs = 0;  // 0: until SIGINT/SIGTERM
  bool realtime = false;  // SCHED_FIFO for the link's threads
  bool help = false;
};

struct LinkPreset {
  const char* name;
  const char* summary;
  const char* words;  // link options, space-separated
};

const std::vector<LinkPreset>& LinkPresets();
// The preset's option words; empty when there is no such preset.
std::vector<std::string> PresetWords(const std::string& name);

// Parses the words after the program name. Empty string on success, else
// a one-line error.
std::string ParseLinkOptions(const std::vector<std::string>& args, LinkOptions* out);

extern const char kLinkUsage[];

}  // namespace linkemu

#endif  // VARNO_TOOLS_LINKEMU_LINK_OPTIONS_H_
