// Signal set-up of the engine process.
#ifndef VARNO_ENGINE_CORE_SIGNALS_H_
#define VARNO_ENGINE_CORE_SIGNALS_H_

namespace engine {

// SIGTERM and SIGALRM log "signal: %d" and end the process with status 0;
// SIGPIPE is ignored. The handler only uses async-signal-safe calls: the log
// line is prepared without locks or allocation and written to the log file
// with write(2); a relay thread started here (with both signals blocked)
// writes it to the Android log, which the handler cannot call itself. The
// handler waits at most half a second for the relay before it ends the
// process, so a relay held up (say, behind a lock of the interrupted
// thread) cannot keep the process alive.
void InstallSignalHandlers();

}  // namespace engine

#endif  // VARNO_ENGINE_CORE_SIGNALS_H_
