// The functions libmolbrast.so exports besides its log and clock functions
// (logging/ts_print.h, engine/base/ts_clock.h). The engine test bridge binds
// the UP names at run time through the pointer types of launch_params.h.
#ifndef VARNO_LAUNCHER_LAUNCHER_API_H_
#define VARNO_LAUNCHER_LAUNCHER_API_H_

#include <cstdint>

#include "launcher/launch_params.h"
#include "platform/export.h"

extern "C" {

VARNO_EXPORT int32_t UP301(const char* dir, const TestOptions* options, ReportCallback report,
                           int32_t user);
VARNO_EXPORT int32_t UP401(const char* dir, const PfmLaunchParams* params, ReportCallback report,
                           int32_t user);
VARNO_EXPORT int32_t UP501(const char* dir, const MultiLaunchParams* params, ReportCallback report,
                           int32_t user);
VARNO_EXPORT int32_t UP302();

// Runs the program words[0] with the NULL-terminated argument list `words`
// (no shell) and reads its output to the end as a start call does: every
// piece is logged with "read: %s" and every piece containing "tstp" goes to
// parseReport. 1 after the output ended and the program was reaped, 0 when
// it could not be started.
VARNO_EXPORT int32_t execmd(const char* const* words);

// Kills the engine that a start call of this library is running, by its
// process id. Returns 1: the stop has run, whether or not an engine was
// running.
VARNO_EXPORT int32_t stopExe();

// Parses one result line of `length` bytes and reports it to the callback of
// the current start call. Returns the kind reported, or 0.
VARNO_EXPORT int32_t parseReport(const char* line, int32_t length);

}  // extern "C"

#endif  // VARNO_LAUNCHER_LAUNCHER_API_H_
