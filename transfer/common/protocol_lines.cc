/*
 * Picks single facts out of one protocol line at a time, such as a status or reply code, a
 * header's value or a command word. The parsers give nullopt for a line that does not fit, so a
 * caller can try one after another on the same line. Header values are views into the caller's
 * line and last only as long as its buffer.
 */
#include "transfer/common/protocol_lines.h"

#include <cctype>
#include <limits>

namespace xfer {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<int> ThreeDigits(std::string_view s) {
  if (s.size() < 3 || !IsDigit(s[0]) || !IsDigit(s[1]) || !IsDigit(s[2])) return std::nullopt;
  return (s[0] - '0') * 100 + (s[1] - '0') * 10 + (s[2] - '0');
}

}  // namespace

std::optional<int> HttpStatusCode(std::string_view line) {
  constexpr std::string_view kPrefix = "HTTP/";
  if (line.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  size_t space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(space + 1);
  std::optional<int> code = ThreeDigits(rest);
  // Exactly three digits must stand there: "HTTP/1.1 3021" has '1' at rest[3] and is refused,
  // while "HTTP/2 200" may end right after the code.
  if (!code || (rest.size() > 3 && !IsBlank(rest[3]))) return std::nullopt;
  return code;
}

std::optional<std::string_view> HeaderValue(std::string_view line, std::string_view name) {
  // The colon must follow the name directly, so "Locations:" is no match for "Location"; the size
  // test keeps this index and the loop below in range.
  if (line.size() <= name.size() || line[name.size()] != ':') return std::nullopt;
  for (size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) !=
        std::tolower(static_cast<unsigned char>(name[i]))) {
      return std::nullopt;
    }
  }
  return Trim(line.substr(name.size() + 1));
}

std::optional<int64_t> ParseContentLength(std::string_view value) {
  if (value.empty()) return std::nullopt;
  int64_t n = 0;
  for (char c : value) {
    if (!IsDigit(c)) return std::nullopt;
    int digit = c - '0';
    // Tested before multiplying, because signed overflow is undefined. At n = 922337203685477580 a
    // final 7 still fits, but for 8 the limit drops to 922337203685477579 and the value is
    // refused.
    if (n > (std::numeric_limits<int64_t>::max() - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

std::vector<uint8_t> LocationPayload(std::string_view value) {
  const uint16_t length = static_cast<uint16_t>(value.size());
  std::vector<uint8_t> block(2 + length);
  block[0] = static_cast<uint8_t>(length & 0xff);
  block[1] = static_cast<uint8_t>(length >> 8);
  for (uint16_t i = 0; i < length; ++i) block[2 + i] = static_cast<uint8_t>(value[i]);
  return block;
}

std::optional<int> FtpFinalReplyCode(std::string_view line) {
  std::optional<int> code = ThreeDigits(line);
  if (!code || (line.size() > 3 && line[3] != ' ' && line[3] != '\r' && line[3] != '\n')) {
    return std::nullopt;
  }
  return code;
}

std::string FtpCommandWord(std::string_view line) {
  std::string word;
  for (char c : line) {
    if (IsBlank(c)) break;
    word.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return word;
}

}  // namespace xfer
