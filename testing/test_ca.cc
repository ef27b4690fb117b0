/*
 * Makes PEM certificates by running openssl as a child process, one command after another.
 * MakeTestCertificates creates the CA and hands it to MakeServerCertificate, which makes a key and
 * request and has the CA sign it. Both rely on the CA key being named ca.key beside the CA
 * certificate.
 */
#include "testing/test_ca.h"

#include <unistd.h>

#include <vector>

#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace varno_testing {
namespace {

// Runs the openssl command with `args` to completion (at most 60 s).
bool RunOpenssl(const std::vector<std::string>& args, const std::string& log) {
  std::vector<std::string> argv = {"/usr/bin/openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess child;
  if (!child.Start(argv, log)) return false;
  // Time is counted in sleeps of 10 ms, so the limit is about 6000 rounds.
  for (int waited = 0; child.Running(); waited += 10) {
    if (waited > 60000) return false;
    usleep(10000);
  }
  // The child has been reaped; success shows in the files it wrote.
  return true;
}

}  // namespace

bool MakeTestCertificates(const std::string& dir, TestCertificates* out, int valid_days) {
  TestCertificates ca;
  ca.ca_cert = dir + "/ca.pem";
  // -nodes leaves the key unencrypted, so openssl asks for no passphrase.
  if (!RunOpenssl(
          {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", std::to_string(valid_days),
           "-subj", "/CN=varno test CA", "-keyout", dir + "/ca.key", "-out", ca.ca_cert},
          dir + "/openssl.log")) {
    return false;
  }
  return MakeServerCertificate(dir, ca, "IP:127.0.0.1,DNS:localhost", out, valid_days);
}

bool MakeServerCertificate(const std::string& dir, const TestCertificates& ca,
                           const std::string& subject_alt_name, TestCertificates* out,
                           int valid_days) {
  const std::string days = std::to_string(valid_days);
  const std::string log = dir + "/openssl.log";
  // "/tmp/a/ca.pem" gives "/tmp/a/ca.key"; the certificate path must therefore contain a slash.
  const std::string ca_key = ca.ca_cert.substr(0, ca.ca_cert.rfind('/')) + "/ca.key";
  const std::string csr = dir + "/server.csr";
  const std::string ext = dir + "/server.ext";
  // The paths are filled in before the files exist, so only a true result means they can be used.
  out->ca_cert = ca.ca_cert;
  out->server_cert = dir + "/server.pem";
  out->server_key = dir + "/server.key";
  // The subject alternative name goes through this file because openssl x509 -req does not by
  // default copy extensions from the request.
  if (!WriteFile(ext,
                 "basicConstraints=CA:FALSE\n"
                 "keyUsage=digitalSignature,keyEncipherment\n"
                 "extendedKeyUsage=serverAuth\n"
                 "subjectAltName=" +
                     subject_alt_name + "\n")) {
    return false;
  }
  // The serial file goes into `dir`, so that the CA's directory (shared by
  // tests running at the same time) is only read.
  bool ok = RunOpenssl({"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=varno test server",
                        "-keyout", out->server_key, "-out", csr},
                       log) &&
            RunOpenssl({"x509", "-req", "-in", csr, "-CA", out->ca_cert, "-CAkey", ca_key,
                        "-CAserial", dir + "/ca.srl", "-CAcreateserial", "-days", days, "-extfile",
                        ext, "-out", out->server_cert},
                       log);
  // RunOpenssl reports only that a command ended, so the outcome is judged by the files: each must
  // be readable and not empty.
  return ok && !ReadFile(out->ca_cert).empty() && !ReadFile(out->server_cert).empty() &&
         !ReadFile(out->server_key).empty();
}

}  // namespace varno_testing
