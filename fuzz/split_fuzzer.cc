// Fuzz target for the bridge's servers text. Input: a delimiter of up to 3
// bytes (byte 0 gives its length) and the text; the bridge itself always
// splits at "::", which is checked on the same text.
//
// Checked: the pieces joined by the delimiter give the text back (but for
// a part of a delimiter at its very end), no piece contains the delimiter,
// an empty delimiter gives the whole text; the
// pairs are the pieces two by two, at most the limit, never an incomplete
// one; the port value agrees with a strtoll reference clamped to 32 bits.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "bridges/udp/servers_text.h"

namespace {

void Check(bool condition) {
  if (!condition) abort();
}

void CheckSplit(const std::string& text, const std::string& delimiter) {
  std::vector<std::string> pieces = bridge::udp::split(text, delimiter);
  if (delimiter.empty()) {
    Check(pieces.size() == 1 && pieces[0] == text);
    return;
  }
  Check(!pieces.empty());
  // The pieces, each followed by the delimiter, are the start of the text
  // with the delimiter appended. What is left is shorter than a delimiter:
  // nothing, unless the text ends in a part of one ("a::1:" split at "::"
  // gives a and 1; the last ':' pairs with the appended delimiter).
  std::string joined;
  for (const std::string& piece : pieces) {
    Check(piece.find(delimiter) == std::string::npos);
    joined += piece + delimiter;
  }
  const std::string extended = text + delimiter;
  Check(extended.compare(0, joined.size(), joined) == 0);
  Check(extended.size() - joined.size() < delimiter.size());
}

int32_t ReferenceDecimal(const std::string& text) {
  const char* p = text.c_str();
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  const char* digits = p + ((*p == '+' || *p == '-') ? 1 : 0);
  if (*digits < '0' || *digits > '9') return 0;
  long long v = strtoll(p, nullptr, 10);
  return static_cast<int32_t>(v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t delimiter_size = std::min<size_t>(data[0] & 3, size - 1);
  std::string delimiter(reinterpret_cast<const char*>(data + 1), delimiter_size);
  std::string text(reinterpret_cast<const char*>(data + 1 + delimiter_size),
                   size - 1 - delimiter_size);
  CheckSplit(text, delimiter);
  CheckSplit(text, "::");

  std::vector<std::string> pieces = bridge::udp::split(text, "::");
  const size_t limit = data[0] >> 4;  // 0..15, around the bridge's 10
  std::vector<bridge::udp::ServerPair> pairs = bridge::udp::ServerPairs(text, limit);
  Check(pairs.size() == std::min(pieces.size() / 2, limit));
  for (size_t i = 0; i < pairs.size(); ++i) {
    Check(pairs[i].host == pieces[2 * i] && pairs[i].port == pieces[2 * i + 1]);
    // Text with an embedded zero reaches the bridge cut at the zero.
    std::string port = pairs[i].port.c_str();
    Check(bridge::udp::DecimalValue(port) == ReferenceDecimal(port));
  }
  return 0;
}
