// An FTP server started by a test on loopback (pyftpdlib under
// /usr/bin/python3): one account whose home is a private directory. Stopped
// and reaped by the destructor. One owner thread.
//
//   FtpServer ftp;
//   ASSERT_TRUE(ftp.Start());
//   ftp.WriteFile("a.bin", std::string(5000, 'a'));
//   curl ... ftp.Url("/a.bin"), CURLOPT_USERPWD ftp.userpwd() ...
#ifndef VARNO_TESTING_FTP_SERVER_H_
#define VARNO_TESTING_FTP_SERVER_H_

#include <string>

#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace varno_testing {

class FtpServer {
 public:
  struct Options {
    std::string user = "tester";
    std::string password = "secret";
    // Bytes per second per data connection; 0: as fast as it goes.
    int max_rate = 0;
  };

  FtpServer();
  ~FtpServer();
  FtpServer(const FtpServer&) = delete;
  FtpServer& operator=(const FtpServer&) = delete;

  // Starts the server and waits until it accepts connections. False with the
  // reason in `log()` when it does not come up.
  bool Start() { return Start(Options()); }
  bool Start(const Options& options);
  void Stop();

  // Files in the account's home: `name` may hold sub-directories that exist.
  bool WriteFile(const std::string& name, const std::string& contents) const;
  std::string ReadFile(const std::string& name) const;
  bool MakeDir(const std::string& name) const;
  std::string root() const { return dir_.File("root"); }

  // ftp://127.0.0.1:P/path
  std::string Url(const std::string& path) const;
  int port() const { return port_; }
  pid_t pid() const { return process_.pid(); }
  const std::string& user() const { return options_.user; }
  const std::string& password() const { return options_.password; }
  std::string userpwd() const { return options_.user + ":" + options_.password; }
  std::string log() const;

 private:
  TempDir dir_{"ftp"};
  Options options_;
  ChildProcess process_;
  int port_ = -1;
};

}  // namespace varno_testing

#endif  // VARNO_TESTING_FTP_SERVER_H_
