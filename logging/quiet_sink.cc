// The fuzz build's sink: the line has been formatted and built (so a bad
// format or argument still shows under the sanitizers); it goes nowhere.
#include "logging/ts_print.h"
#include "logging/ts_sink.h"

namespace logging {

void EmitTsLine(const char* line, size_t length) noexcept {
  ExChange(line, static_cast<int>(length));
}

}  // namespace logging
