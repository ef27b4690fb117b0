// A throw-away certificate authority and a server certificate for 127.0.0.1
// and "localhost", made with the openssl command when a test starts.
#ifndef VARNO_TESTING_TEST_CA_H_
#define VARNO_TESTING_TEST_CA_H_

#include <string>

namespace varno_testing {

struct TestCertificates {
  std::string ca_cert;      // PEM file of the CA, for CURLOPT_CAINFO
  std::string server_cert;  // PEM file of the server certificate
  std::string server_key;   // PEM file of its private key
};

// Writes the files into `dir`, valid for `valid_days`; false (with the
// openssl output in `dir`/openssl.log) when the openssl command fails.
bool MakeTestCertificates(const std::string& dir, TestCertificates* out, int valid_days = 2);

// Signs a new server certificate for `subject_alt_name` (such as
// "DNS:wrong.example") with the CA of `ca`, whose key lies beside its
// certificate as MakeTestCertificates leaves it; the key, request and
// certificate go into `dir`. `out` names the same CA and the new files.
bool MakeServerCertificate(const std::string& dir, const TestCertificates& ca,
                           const std::string& subject_alt_name, TestCertificates* out,
                           int valid_days = 2);

}  // namespace varno_testing

#endif  // VARNO_TESTING_TEST_CA_H_
