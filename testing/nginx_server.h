// An nginx started by a test on loopback: its own configuration, pid, log and
// temporary paths in a private directory, plain HTTP and (optionally) HTTPS
// with a certificate from a throw-away CA. Stopped and reaped by the
// destructor. One owner thread.
//
//   NginxServer nginx;
//   ASSERT_TRUE(nginx.Start({"location = /r { return 302 /a; }"}));
//   nginx.WriteDoc("file.bin", std::string(1000, 'x'));
//   curl ... nginx.Url("/file.bin"), CURLOPT_CAINFO nginx.ca_file() ...
#ifndef VARNO_TESTING_NGINX_SERVER_H_
#define VARNO_TESTING_NGINX_SERVER_H_

#include <string>

#include "testing/child_process.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"

namespace varno_testing {

class NginxServer {
 public:
  struct Options {
    // Directives pasted into the server block (locations, limits, ...).
    std::string server_config;
    bool https = true;
  };

  NginxServer();
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  // Writes the configuration, makes the certificates, starts nginx and waits
  // until both ports accept connections. False with the reason in
  // `error_log()` when nginx does not come up.
  bool Start(const Options& options);
  void Stop();
  // Serve these certificates over HTTPS instead of making a throw-away CA;
  // call before Start.
  void UseCertificates(const TestCertificates& certificates) { certs_ = certificates; }

  // Serves `contents` at "/" + `name` (sub-directories are not created).
  bool WriteDoc(const std::string& name, const std::string& contents) const;
  std::string Url(const std::string& path) const;       // http://127.0.0.1:P/path
  std::string HttpsUrl(const std::string& path) const;  // https://127.0.0.1:P/path
  int http_port() const { return http_port_; }
  pid_t pid() const { return process_.pid(); }  // the one process that serves
  int https_port() const { return https_port_; }
  // PEM file of the CA that signed the server certificate.
  const std::string& ca_file() const { return certs_.ca_cert; }
  std::string error_log() const;

 private:
  bool StartOnce(const Options& options);

  TempDir dir_{"nginx"};
  TestCertificates certs_;
  ChildProcess process_;
  int http_port_ = -1;
  int https_port_ = -1;
};

}  // namespace varno_testing

#endif  // VARNO_TESTING_NGINX_SERVER_H_
