// Children of the runner that must not outlive it: the link emulator and
// the server in its namespace. The kernel sends each one its death signal
// when the runner ends, whatever way (also SIGKILL, which no handler of
// ours sees), so the emulator removes its namespaces and TUN devices even
// then.
//
// The signal comes when the *thread* that started the child ends, not the
// process: start tied children from the main thread only.
#ifndef VARNO_TOOLS_RUNNER_TIED_CHILD_H_
#define VARNO_TOOLS_RUNNER_TIED_CHILD_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace runner {

// Starts words[0] (a path) with the argument words as they are (no shell),
// `stdoutFd` and `stderrFd` as its standard output and error, no blocked
// signals and default dispositions, and `deathSignal` to come when this
// thread ends. Returns its pid, or 0 with `*error` set when it could not
// be started (the exec's own failure included).
pid_t StartTiedChild(const std::vector<std::string>& words, int stdoutFd, int stderrFd,
                     int deathSignal, std::string* error);

}  // namespace runner

#endif  // VARNO_TOOLS_RUNNER_TIED_CHILD_H_
