// The opaque context type of the C interface, defined over TestContext so
// that the exports (and tests) can reach the C++ object behind a handle.
#ifndef VARNO_TRANSFER_HTTP_HTTP_CONTEXT_H_
#define VARNO_TRANSFER_HTTP_HTTP_CONTEXT_H_

#include "transfer/http/context.h"
#include "transfer/http/http_api.h"

struct HttpTestContext : http::TestContext {
  using TestContext::TestContext;
};

#endif  // VARNO_TRANSFER_HTTP_HTTP_CONTEXT_H_
