// Turns the engine's result lines "tstp::%d::%lld::%d::%lld::%d" back into
// result records and hands them to the start call's report callback.
//
// Thread contract: the report target is set by a start call and the lines
// are parsed on that same thread; the launcher runs one engine at a time
// (its run lock serialises start calls), so the module state needs no lock.
#ifndef VARNO_LAUNCHER_REPORT_PARSER_H_
#define VARNO_LAUNCHER_REPORT_PARSER_H_

#include <cstddef>
#include <cstdint>

#include "launcher/launch_params.h"

namespace launcher {

// The five numbers of a result line. Fields after the first mismatch stay 0.
struct ResultLine {
  int32_t kind = 0;
  int64_t speed = 0;         // interval speed, bits/s (unused by final kinds)
  int32_t ms = 0;            // interval length, ms (unused by final kinds)
  int64_t averageSpeed = 0;  // bits/s
  int32_t totalMs = 0;       // ms since measuring began / measured duration
};

// Reads the line format from the first character of `text`, the way scanf
// would: literal "tstp::" and "::" must match exactly, each number may have
// leading blanks and a sign and ends at the first non-digit. Numbers beyond
// their field's range are clamped to its limits.
ResultLine ScanResultLine(const char* text);

// Builds the zeroed record of `line.kind`, fills the fields the line carries
// (both blocks of the upload records) and calls `report(kind, &record,
// user)`. Kinds other than 1, 2, 3 and 5 call nothing. Returns the kind
// reported, or 0.
int32_t DeliverResultLine(const ResultLine& line, ReportCallback report, int32_t user,
                          int32_t* callback_result);

// Sets the report callback and user value for the run that is starting
// (`g_sendreport`, `g_user`).
void SetReportTarget(ReportCallback report, int32_t user);

// parseReport: copies the line into the 1024-byte line buffer `g_value`
// (longer input is cut), scans it and delivers it to the report target.
// Logs "EUdpStopType_UserStop\n" when the callback returns -1. Returns the
// kind reported, or 0.
int32_t ParseReport(const char* line, int length);

}  // namespace launcher

#endif  // VARNO_LAUNCHER_REPORT_PARSER_H_
