// Which certificate authorities an HTTPS transfer trusts: the platform's
// store plus, in builds that name one, an extra CA bundle (PEM) read from
// the path given at build time (VARNO_HTTP_EXTRA_CA_BUNDLE), so that tests
// can trust the CA of their loopback servers. Peer and host name
// verification always stay on: an untrusted certificate fails the transfer
// with CURLE_PEER_FAILED_VERIFICATION (60).
#ifndef VARNO_TRANSFER_HTTP_TRUST_STORE_H_
#define VARNO_TRANSFER_HTTP_TRUST_STORE_H_

#include <curl/curl.h>
#include <openssl/ssl.h>

namespace http {

// Sets the transfer's trust options.
void ApplyTrustedCertificates(CURL* handle);

// Platform part (trust_store_linux.cc, trust_store_android.cc).
// Options naming the platform's store; nothing on Linux, where libcurl's
// default bundle is the system's.
void ApplyPlatformStore(CURL* handle);
// Adds the platform's certificates that the options above cannot name to a
// TLS context's store; nothing on Linux.
void AddPlatformCertificates(X509_STORE* store);

// Adds every certificate of the PEM file at `path` to `store`; a missing or
// unreadable file adds nothing. Returns the number added.
int AddPemFile(X509_STORE* store, const char* path);

}  // namespace http

#endif  // VARNO_TRANSFER_HTTP_TRUST_STORE_H_
