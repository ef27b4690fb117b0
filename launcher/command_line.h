// The engine command lines that the launcher's start calls build from their
// records. Pure functions, callable from any thread.
#ifndef VARNO_LAUNCHER_COMMAND_LINE_H_
#define VARNO_LAUNCHER_COMMAND_LINE_H_

#include <cstddef>
#include <string>
#include <vector>

#include "engine/records/options.h"
#include "launcher/launch_params.h"

namespace launcher {

// Size of the buffer that holds the logged command text, end mark included.
constexpr size_t kSingleLogCapacity = 1024;  // UP301, UP401
constexpr size_t kMultiLogCapacity = 10240;  // UP501

struct CommandLine {
  // The engine's argument list: "<dir>/libvarnokex.so", then every option
  // name and every value as one word each. No shell sees these words, so a
  // value with blanks or shell characters reaches the engine unchanged.
  std::vector<std::string> words;
  // The words joined by blanks (the multi form ends with a blank), cut to
  // the log buffer: what the start call logs.
  std::string text;
};

// "%s/libvarnokex.so -s %s -p %d -t %d -n %d -w %d -P %d -l %d -m %d -u %d -d %d -b %lld"
CommandLine SingleCommand(const char* dir, const TestOptions& options);

// "%s/libvarnokex.so -s %s -p %d -t %d -n %d -l %d -m 3 -u 0 -d %d -b %lld -w %d -D %d -U %d -T %d"
CommandLine PulseCommand(const char* dir, const PfmLaunchParams& params);

// "%s/libvarnokex.so -type %d -public -t %d -n %d -w %d -P %d -l %d " then
// "-multi %d -s %s -p %d " for each of the first `count` servers (at most 10).
CommandLine MultiCommand(const char* dir, const MultiLaunchParams& params);

}  // namespace launcher

#endif  // VARNO_LAUNCHER_COMMAND_LINE_H_
