// Rates on the command lines of the tools: "250M" is 250,000,000 bit/s.
#ifndef VARNO_TOOLS_COMMON_RATE_H_
#define VARNO_TOOLS_COMMON_RATE_H_

#include <cstdint>
#include <string>

namespace tools {

// Parses a rate in bits per second with an optional k, M or G suffix
// (powers of 1000, either case). False on anything else, a negative value or
// one beyond 9e15.
bool ParseRate(const std::string& text, int64_t* out);

}  // namespace tools

#endif  // VARNO_TOOLS_COMMON_RATE_H_
