#include "transfer/http/verbose_trace.h"

#include <strings.h>

#include <cstdio>

namespace http {
namespace {

constexpr std::string_view kRedacted = "[redacted]";
constexpr std::string_view kSecretHeaders[] = {"authorization", "proxy-authorization", "cookie",
                                               "set-cookie"};

bool IsSecretName(std::string_view name) {
  for (std::string_view secret : kSecretHeaders) {
    if (name.size() == secret.size() && strncasecmp(name.data(), secret.data(), name.size()) == 0) {
      return true;
    }
  }
  return false;
}

// Appends one line (with its end-of-line characters) to `out`, redacted.
void RedactLine(std::string_view line, std::string* out) {
  size_t eol = line.find_first_of("\r\n");
  std::string_view body = line.substr(0, eol);
  std::string_view ending = eol == std::string_view::npos ? "" : line.substr(eol);
  // "Name: value" of a header line.
  size_t colon = body.find(':');
  if (colon != std::string_view::npos && colon > 0 && IsSecretName(body.substr(0, colon))) {
    out->append(body.substr(0, colon + 1)).append(" ").append(kRedacted).append(ending);
    return;
  }
  // "[name: value]" inside a text line (libcurl's HTTP/2 header trace).
  size_t pos = 0;
  while (pos < body.size()) {
    size_t open = body.find('[', pos);
    if (open == std::string_view::npos) break;
    size_t name_end = body.find(':', open + 1);
    if (name_end == std::string_view::npos) break;
    if (IsSecretName(body.substr(open + 1, name_end - open - 1))) {
      // The value may itself hold ']': hide the rest of the line.
      out->append(body.substr(pos, name_end + 1 - pos)).append(" ").append(kRedacted).append("]");
      pos = body.size();
      break;
    }
    out->append(body.substr(pos, open + 1 - pos));
    pos = open + 1;
  }
  out->append(body.substr(pos)).append(ending);
}

}  // namespace

std::string RedactTrace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
    text.remove_prefix(line.size());
    RedactLine(line, &out);
  }
  return out;
}

int RedactingTrace(CURL* /*handle*/, curl_infotype type, char* data, size_t size, void* /*user*/) {
  const char* prefix = nullptr;
  switch (type) {
    case CURLINFO_TEXT: prefix = "* "; break;
    case CURLINFO_HEADER_IN: prefix = "< "; break;
    case CURLINFO_HEADER_OUT: prefix = "> "; break;
    default: return 0;  // bodies and TLS records are not traced
  }
  const std::string text = RedactTrace(std::string_view(data, size));
  // One write per call, so that traces of parallel transfers do not mix
  // within a line.
  std::string line = std::string(prefix) + text;
  fwrite(line.data(), 1, line.size(), stderr);
  return 0;
}

}  // namespace http
