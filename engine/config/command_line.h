// The engine's two command-line forms, read into the options record.
#ifndef VARNO_ENGINE_CONFIG_COMMAND_LINE_H_
#define VARNO_ENGINE_CONFIG_COMMAND_LINE_H_

#include <cstdint>

#include "engine/records/options.h"

namespace engine {

// Decimal conversion of option values: leading blanks and a sign, digits up
// to the first non-digit, none gives 0, clamped to the int32 range.
int32_t ParseDecimal(const char* text);

// True when any argument after the program name is exactly "-multi".
bool IsMultiForm(int argc, const char* const* argv);

// Parses the single form into `options` (which the caller zeroes) and
// `extras`. Returns 0, or -1 when it stopped at a malformed option (what was
// stored so far stays). A -s value longer than 31 characters is refused:
// the server stays as it was and "server too long" is logged.
int ParseSingle(int argc, const char* const* argv, TestOptions* options, EngineExtras* extras);

// Parses the multi form. Returns 0, or -1 with count 0 when an index above 9
// was given.
int ParseMulti(int argc, const char* const* argv, MultiOptions* multi);

}  // namespace engine

#endif  // VARNO_ENGINE_CONFIG_COMMAND_LINE_H_
