/*
 * Turns text such as "1.5k" into 1500 by letting strtod take the number and then matching whatever
 * is left, exactly, against the one-letter suffixes.
 */
#include "tools/common/rate.h"

#include <cerrno>
#include <cstdlib>

namespace tools {

bool ParseRate(const std::string& text, int64_t* out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  // Written as a negation so that NaN, which strtod accepts, is refused too.
  if (errno != 0 || end == text.c_str() || !(value >= 0)) return false;
  std::string suffix(end);
  double scale = 1;
  if (suffix == "k" || suffix == "K") {
    scale = 1e3;
  } else if (suffix == "M" || suffix == "m") {
    scale = 1e6;
  } else if (suffix == "G" || suffix == "g") {
    scale = 1e9;
  } else if (!suffix.empty()) {
    return false;
  }
  double bits = value * scale;
  if (bits > 9e15) return false;
  *out = static_cast<int64_t>(bits);
  return true;
}

}  // namespace tools
