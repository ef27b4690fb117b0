// Libcurl's verbose trace without credentials: the same "* ", "< ", "> "
// lines libcurl writes to standard error by itself, with the values of the
// Authorization, Proxy-Authorization, Cookie and Set-Cookie headers replaced
// by "[redacted]". Request headers carry the user info of a URL as Basic
// credentials, so the plain trace would print them.
#ifndef VARNO_TRANSFER_HTTP_VERBOSE_TRACE_H_
#define VARNO_TRANSFER_HTTP_VERBOSE_TRACE_H_

#include <curl/curl.h>

#include <string>
#include <string_view>

namespace http {

// `text` (one or more lines of one trace call) with credential values
// replaced. Header lines ("Name: value") and libcurl's HTTP/2 text lines
// ("[name: value]") are both covered; names match in any case.
std::string RedactTrace(std::string_view text);

// CURLOPT_DEBUGFUNCTION: writes the redacted text, types, headers in and out,
// to standard error, as libcurl's own verbose output would. Returns 0.
int RedactingTrace(CURL* handle, curl_infotype type, char* data, size_t size, void* user);

}  // namespace http

#endif  // VARNO_TRANSFER_HTTP_VERBOSE_TRACE_H_
