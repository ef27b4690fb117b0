// Linux: libcurl's default CA bundle and directory are the system's
// (/etc/ssl/certs on Debian), so nothing is added.
#include "transfer/http/trust_store.h"

namespace http {

void ApplyPlatformStore(CURL* /*handle*/) {}

void AddPlatformCertificates(X509_STORE* /*store*/) {}

}  // namespace http
