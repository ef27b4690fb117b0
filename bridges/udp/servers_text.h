// The servers text of a multi-server start: host "::" port "::" host "::"
// port ... Pure functions, callable from any thread.
#ifndef VARNO_BRIDGES_UDP_SERVERS_TEXT_H_
#define VARNO_BRIDGES_UDP_SERVERS_TEXT_H_

#include <cstdint>
#include <string>
#include <vector>

namespace bridge::udp {

// Splits `text` at every `delimiter`: the text with the delimiter appended
// is cut at each delimiter, so "a::1::b::2" gives a, 1, b, 2 and two
// delimiters in a row give an empty piece. An empty delimiter gives the
// whole text as one piece.
std::vector<std::string> split(const std::string& text, const std::string& delimiter);

struct ServerPair {
  std::string host;
  std::string port;  // the port's text as given
};

// The complete host and port pairs of the servers text, at most `limit`.
std::vector<ServerPair> ServerPairs(const std::string& text, size_t limit);

// Decimal value of a port text: leading blanks and a sign, digits up to the
// first non-digit, none gives 0, clamped to the int32 range.
int32_t DecimalValue(const std::string& text);

}  // namespace bridge::udp

#endif  // VARNO_BRIDGES_UDP_SERVERS_TEXT_H_
