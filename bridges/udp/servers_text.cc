/*
 * Parses the servers text in two stages: split cuts it into pieces, and ServerPairs joins
 * neighbouring pieces into host and port. Ports stay text until DecimalValue converts them, so a
 * malformed port does not drop its pair.
 */
#include "bridges/udp/servers_text.h"

#include <cctype>
#include <limits>

namespace bridge::udp {

std::vector<std::string> split(const std::string& text, const std::string& delimiter) {
  if (delimiter.empty()) return {text};
  // With the delimiter appended, the last piece ends like the others, and an empty text gives one
  // empty piece.
  const std::string s = text + delimiter;
  std::vector<std::string> pieces;
  size_t position = 0;
  for (;;) {
    size_t found = s.find(delimiter, position);
    if (found == std::string::npos) break;
    pieces.push_back(s.substr(position, found - position));
    position = found + delimiter.size();
  }
  return pieces;
}

std::vector<ServerPair> ServerPairs(const std::string& text, size_t limit) {
  std::vector<std::string> pieces = split(text, "::");
  std::vector<ServerPair> pairs;
  // Needs both pieces of a pair: three pieces give one pair, and the lone host is dropped.
  for (size_t i = 0; i + 1 < pieces.size() && pairs.size() < limit; i += 2) {
    pairs.push_back({pieces[i], pieces[i + 1]});
  }
  return pairs;
}

int32_t DecimalValue(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t value = 0;
  const int64_t limit = negative ? -static_cast<int64_t>(std::numeric_limits<int32_t>::min())
                                 : std::numeric_limits<int32_t>::max();
  for (; i < text.size() && isdigit(static_cast<unsigned char>(text[i])); ++i) {
    value = value * 10 + (text[i] - '0');
    // Clamping after each digit keeps the next multiplication far inside int64, however long the
    // text is.
    if (value > limit) value = limit;
  }
  return static_cast<int32_t>(negative ? -value : value);
}

}  // namespace bridge::udp
