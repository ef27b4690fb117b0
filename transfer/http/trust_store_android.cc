// Android: the system CA directory holds one PEM file per certificate, named
// by a subject hash that the TLS library's directory lookup may not use, so
// the files are read once and their certificates added to every TLS context.
#include <dirent.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <mutex>
#include <string>
#include <vector>

#include "transfer/common/xfer.h"
#include "transfer/http/trust_store.h"

namespace http {
namespace {

constexpr char kSystemCaDir[] = "/system/etc/security/cacerts";

// The system's certificates, loaded on first use and kept for the process.
X509_STORE* SystemStore() {
  static X509_STORE* store = [] {
    X509_STORE* s = X509_STORE_new();
    if (DIR* dir = opendir(kSystemCaDir)) {
      while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        AddPemFile(s, (std::string(kSystemCaDir) + "/" + entry->d_name).c_str());
      }
      closedir(dir);
    }
    return s;
  }();
  return store;
}

}  // namespace

void ApplyPlatformStore(CURL* handle) {
  // No bundle file on the device; the certificates come from the directory.
  xfer::EasySetopt(handle, CURLOPT_CAINFO, nullptr);
  xfer::EasySetopt(handle, CURLOPT_CAPATH, nullptr);
}

void AddPlatformCertificates(X509_STORE* store) {
  X509_STORE* system = SystemStore();
  if (system == nullptr) return;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(system);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) {
      X509_STORE_add_cert(store, cert);
    }
  }
  ERR_clear_error();
}

}  // namespace http
