/*
 * Runs RedactTrace over a table of trace texts and compares each result with the exact expected
 * text, line endings included.
 */
#include "transfer/http/verbose_trace.h"

#include <gtest/gtest.h>

namespace http {
namespace {

TEST(VerboseTraceTest, RedactsCredentialValuesOnly) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Plain header lines and the bracketed HTTP/2 form take separate branches in RedactLine, so both
  // need rows. In "[cookie: a=]b]", stopping at the first ']' would leak "b]"; in "[:path: /a]"
  // the name before the first colon is empty and matches nothing.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\nAuthorization: Basic dXNlcjpw\r\nAccept: */*\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: a\r\nAuthorization: [redacted]\r\nAccept: */*\r\n\r\n"},
      {"proxy-authorization: Basic eA==\r\n", "proxy-authorization: [redacted]\r\n"},
      {"COOKIE: a=1; b=2\n", "COOKIE: [redacted]\n"},
      {"Set-Cookie: sid=xyz; Path=/\r\n", "Set-Cookie: [redacted]\r\n"},
      // Without a line end (the last piece of a trace call).
      {"Authorization: Bearer tok", "Authorization: [redacted]"},
      // Libcurl's HTTP/2 header trace.
      {"h2h3 [authorization: Basic dXNlcjpw]\n", "h2h3 [authorization: [redacted]]\n"},
      {"h2h3 [cookie: a=]b]\n", "h2h3 [cookie: [redacted]]\n"},
      // Look-alikes and everything else pass unchanged.
      {"X-Authorization-Hint: none\r\n", "X-Authorization-Hint: none\r\n"},
      {"Content-Length: 10\r\n", "Content-Length: 10\r\n"},
      {"h2h3 [:path: /a]\n", "h2h3 [:path: /a]\n"},
      {"Connected to 127.0.0.1 (127.0.0.1) port 80 (#0)\n",
       "Connected to 127.0.0.1 (127.0.0.1) port 80 (#0)\n"},
      {"", ""},
  };
  // A mismatch doesn't stop the loop, and the streamed input identifies the failing row.
  for (const Case& c : cases) EXPECT_EQ(RedactTrace(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace http
