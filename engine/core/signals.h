// Signal set-up of the engine process.
#ifndef VARNO_ENGINE_CORE_SIGNALS_H_
#define VARNO_ENGINE_CORE_SIGNALS_H_

namespace engine {

// SIGTERM and SIGALRM log "signal: %d" and end the process with status 0;
// SIGPIPE is ignored. The handler only uses async-signal-safe calls: the log
// line is prepared without locks or allocation and written with write(2).
void InstallSignalHandlers();

}  // namespace engine

#endif  // VARNO_ENGINE_CORE_SIGNALS_H_
