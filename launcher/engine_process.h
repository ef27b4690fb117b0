// Runs the engine as a child process and stops it.
//
// Thread contract: RunEngine is called by the start calls; a run lock inside
// lets only one run at a time proceed (a second caller waits for the first
// run to end). KillEngine may be called from any thread at any time, also
// while RunEngine blocks, also when nothing runs. The child's process id is
// the only state the two share; it is guarded by one mutex and is cleared
// only when the child is reaped under that mutex, so a kill can never reach
// a recycled process id.
#ifndef VARNO_LAUNCHER_ENGINE_PROCESS_H_
#define VARNO_LAUNCHER_ENGINE_PROCESS_H_

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace launcher {

// Size of one read from the engine's output, end mark included: a line of
// more than 127 characters arrives in several pieces.
constexpr size_t kLinePieceSize = 128;

// Receives one piece of output (a line, or part of a long one, with its
// newline if it has one), NUL-terminated, on the thread of RunEngine.
using PieceHandler = std::function<void(const char* piece, size_t length)>;

// Starts words[0] with the argument list `words` (no shell) and its standard
// output on a pipe, hands every piece of output to `on_piece` (sleeping 1 ms
// after each), and returns after the output has ended and the child has been
// reaped. Returns false, with nothing started, when the child cannot be
// started; a program that cannot be executed after the start ends with
// status 127 and no output.
bool RunEngine(const std::vector<std::string>& words, const PieceHandler& on_piece);

// Sends SIGKILL to the child that RunEngine started and has not yet reaped.
// Returns true when a signal was sent, false when no child was running.
bool KillEngine();

}  // namespace launcher

#endif  // VARNO_LAUNCHER_ENGINE_PROCESS_H_
