#include "transfer/http/trust_store.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>

#include "transfer/common/xfer.h"

#ifndef VARNO_HTTP_EXTRA_CA_BUNDLE
#define VARNO_HTTP_EXTRA_CA_BUNDLE ""
#endif

namespace http {
namespace {

constexpr char kExtraBundle[] = VARNO_HTTP_EXTRA_CA_BUNDLE;

// CURLOPT_SSL_CTX_FUNCTION: libcurl has set up the context's store from its
// CA options (possibly a store it caches for the multi handle, where adding
// a certificate again changes nothing); add what they cannot name. The
// bundle is read on every TLS set-up, so a file written after the process
// started counts.
CURLcode AddCertificates(CURL* /*handle*/, void* ssl_ctx, void* /*user*/) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (store == nullptr) return CURLE_OK;
  AddPlatformCertificates(store);
  if (kExtraBundle[0] != '\0') AddPemFile(store, kExtraBundle);
  return CURLE_OK;
}

}  // namespace

void ApplyTrustedCertificates(CURL* handle) {
  ApplyPlatformStore(handle);
  xfer::EasySetopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  xfer::EasySetopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  xfer::EasySetopt(handle, CURLOPT_SSL_CTX_FUNCTION, &AddCertificates);
}

int AddPemFile(X509_STORE* store, const char* path) {
  FILE* file = std::fopen(path, "r");
  if (file == nullptr) return 0;
  int added = 0;
  while (X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr)) {
    // A certificate already in the store is not an error worth keeping.
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  std::fclose(file);
  // The read ends with a "no start line" error on the queue; libcurl reads
  // the queue for its own messages, so leave it empty.
  ERR_clear_error();
  return added;
}

}  // namespace http
