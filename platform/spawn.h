// Starting a child process with its standard output on a given descriptor.
#ifndef VARNO_PLATFORM_SPAWN_H_
#define VARNO_PLATFORM_SPAWN_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace platform {

// Starts words[0] with the argument words as they are (no shell: nothing is
// split or expanded) and `stdout_fd` as its standard output. The child
// starts with no blocked signals and default dispositions (the caller may be
// a thread of a virtual machine that blocks signals, and an ignored SIGPIPE
// would survive exec). Returns the child's pid, or 0 when it could not be
// started. Callable from any thread.
pid_t SpawnWithStdout(const std::vector<std::string>& words, int stdout_fd);

}  // namespace platform

#endif  // VARNO_PLATFORM_SPAWN_H_
