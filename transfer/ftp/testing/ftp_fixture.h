// Test fixture for the library's end-to-end tests: a loopback FTP server
// with a distinctive password, the library's standard output and error
// captured for the whole test, and a check that the password (as given or
// in base64) never shows up in either, nor in a log file.
#ifndef VARNO_TRANSFER_FTP_TESTING_FTP_FIXTURE_H_
#define VARNO_TRANSFER_FTP_TESTING_FTP_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "testing/ftp_server.h"
#include "testing/secret_scan.h"
#include "transfer/ftp/testing/ftp_caller.h"

namespace varno_testing {

class FtpLibraryTest : public ::testing::Test {
 protected:
  static constexpr char kUser[] = "tester";
  static constexpr char kPassword[] = "Pw-9xQ7-never-printed";

  void SetUp() override {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
  }
  void TearDown() override { EndCapture(); }

  // `max_rate`: bytes per second per data connection, 0 unthrottled.
  void StartServer(int max_rate = 0) {
    varno_testing::FtpServer::Options options;
    options.user = kUser;
    options.password = kPassword;
    options.max_rate = max_rate;
    ASSERT_TRUE(server_.Start(options)) << server_.log();
  }

  // Ends the capture (once) and returns what the test printed on standard
  // output; shows both streams again for the test log.
  std::string EndCapture() {
    if (!capturing_) return stdout_;
    capturing_ = false;
    stdout_ = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    std::fputs(stdout_.c_str(), stdout);
    std::fputs(err.c_str(), stderr);
    // The password, also in base64 (alone and as "user:password"), is in
    // neither stream nor in any log file of the storage directory.
    std::vector<std::string> forms;
    for (const std::string& secret : secrets_) {
      for (const std::string& form : varno_testing::SecretForms(kUser, secret)) {
        forms.push_back(form);
      }
    }
    std::vector<std::string> found = varno_testing::FindSecrets(stdout_, "stdout", forms);
    for (const std::string& f : varno_testing::FindSecrets(err, "stderr", forms)) {
      found.push_back(f);
    }
    for (const std::string& f : varno_testing::FindSecretsInDir(platform::StorageDir(), forms)) {
      found.push_back(f);
    }
    EXPECT_TRUE(found.empty()) << "password leaked: " << ::testing::PrintToString(found);
    return stdout_;
  }

  // Lines of `text` equal to `line` (without its newline).
  static int CountLines(const std::string& text, const std::string& line) {
    int n = 0;
    size_t pos = 0;
    const std::string needle = line + "\n";
    while ((pos = text.find(needle, pos)) != std::string::npos) {
      if (pos == 0 || text[pos - 1] == '\n') ++n;
      pos += needle.size();
    }
    return n;
  }

  std::string UrlOf(const std::string& path) const {
    return "ftp://127.0.0.1:" + std::to_string(server_.port()) + path;
  }

  const Library& lib_ = Library::Get();
  varno_testing::FtpServer server_;
  Recorder rec_;
  std::vector<std::string> secrets_ = {kPassword};

 private:
  bool capturing_ = true;
  std::string stdout_;
};

}  // namespace varno_testing

#endif  // VARNO_TRANSFER_FTP_TESTING_FTP_FIXTURE_H_
