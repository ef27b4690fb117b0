// The HTTP test library's exported interface: HD01..HD06 over TestContext.
// Nothing throws across it; a null context is refused as documented per
// entry.
#include <memory>

#include "logging/silent_print.h"
#include "platform/export.h"
#include "platform/platform.h"
#include "transfer/http/http_api.h"
#include "transfer/http/http_context.h"

namespace {

// Log file the library keeps open (its own log functions write nothing).
constexpr char kLogName[] = "tshd.kx";

// Runs `body`; an exception (memory exhaustion) gives `failed` instead of
// crossing the C boundary.
template <typename T, typename Body>
T Guarded(T failed, Body body) {
  try {
    return body();
  } catch (...) {
    TSPrint("HD: exception at the interface");
    return failed;
  }
}

}  // namespace

extern "C" {

VARNO_EXPORT HttpTestContext* HD01(void* user_data, HttpEventCallback on_event,
                                   HttpQosCallback on_qos) {
  return Guarded<HttpTestContext*>(nullptr, [&] {
    TSInitLogPath((platform::StorageDir() + kLogName).c_str());
    TSPrint("HD01\n");
    auto context = std::make_unique<HttpTestContext>(user_data, on_event, on_qos);
    context->Start();
    return context.release();
  });
}

VARNO_EXPORT void HD02(HttpTestContext* context, HttpTestParams params) {
  TSPrint("HD02\n");
  Guarded(0, [&] {
    if (context != nullptr) context->Configure(params);
    return 0;
  });
}

VARNO_EXPORT int32_t HD03(HttpTestContext* context) {
  TSPrint("HD03\n");
  return Guarded<int32_t>(-1, [&] { return context != nullptr ? context->Run() : -1; });
}

VARNO_EXPORT void HD04(HttpTestContext* context, int32_t reason) {
  TSPrint("HD04");
  if (context != nullptr) context->Stop(reason);
}

VARNO_EXPORT void HD05(HttpTestContext* context) {
  TSPrint("HD05");
  delete context;  // joins the quality thread
}

VARNO_EXPORT const char* HD06(HttpTestContext* context) {
  TSPrint("HD06");
  return context != nullptr ? context->RemoteAddress() : "";
}

}  // extern "C"
