#include <gtest/gtest.h>

#include <string>

#include "tools/runner/ftp_backend.h"

namespace {

TEST(FtpUrlTest, Table) {
  struct {
    const char* url;
    bool ok;
    const char* user;
    const char* password;
    const char* host;
    int port;
    const char* path;
  } cases[] = {
      {"ftp://h/f.bin", true, "anonymous", "", "h", 21, "/f.bin"},
      {"ftp://u:p%40ss@127.0.0.1:2121/d/f", true, "u", "p@ss", "127.0.0.1", 2121, "/d/f"},
      {"ftp://u@h:21", true, "u", "", "h", 21, "/"},
      {"ftp://a:b:c@h/x", true, "a", "b:c", "h", 21, "/x"},
      {"ftp://u:p@/x", false, "", "", "", 0, ""},
      {"ftp://h:0/x", false, "", "", "", 0, ""},
      {"ftp://h:99999/x", false, "", "", "", 0, ""},
      {"ftp://h:2a/x", false, "", "", "", 0, ""},
      {"http://h/x", false, "", "", "", 0, ""},
      {"ftp://u:p@[::1]:2121/f", true, "u", "p", "[::1]", 2121, "/f"},
      {"ftp://[::1]/f", true, "anonymous", "", "[::1]", 21, "/f"},
      {"ftp://[::1/f", false, "", "", "", 0, ""},
      {"ftp://[::1]x/f", false, "", "", "", 0, ""},
  };
  for (const auto& c : cases) {
    runner::FtpUrl url;
    std::string error;
    ASSERT_EQ(runner::ParseFtpUrl(c.url, &url, &error), c.ok) << c.url;
    if (!c.ok) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_EQ(url.user, c.user) << c.url;
    EXPECT_EQ(url.password, c.password) << c.url;
    EXPECT_EQ(url.host, c.host) << c.url;
    EXPECT_EQ(url.port, c.port) << c.url;
    EXPECT_EQ(url.path, c.path) << c.url;
  }
}

}  // namespace
