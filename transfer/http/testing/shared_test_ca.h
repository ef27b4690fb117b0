// The test CA that test builds of the HTTP test library trust through their
// extra CA bundle (VARNO_HTTP_EXTRA_CA_BUNDLE, ca.pem in the build tree),
// with a server certificate for 127.0.0.1 signed by it. Made by the first
// test that needs it and shared by all later ones; tests running in parallel
// see either no directory or a complete one.
#ifndef VARNO_TRANSFER_HTTP_TESTING_SHARED_TEST_CA_H_
#define VARNO_TRANSFER_HTTP_TESTING_SHARED_TEST_CA_H_

#include "testing/test_ca.h"

namespace varno_testing {

// Fills `out` with the shared CA's files, making them first when missing.
// False when the build names no extra bundle or the openssl command fails.
bool EnsureSharedTestCa(TestCertificates* out);

}  // namespace varno_testing

#endif  // VARNO_TRANSFER_HTTP_TESTING_SHARED_TEST_CA_H_
