// The HTTP test library's exported interface: HD01..HD06 over TestContext.
// Every function runs through platform::AbiGuard, so nothing throws across
// it; a null context is refused as documented per entry.
#include <memory>

#include "logging/silent_print.h"
#include "platform/abi_guard.h"
#include "platform/export.h"
#include "platform/platform.h"
#include "transfer/http/http_api.h"
#include "transfer/http/http_context.h"

namespace {

// Log file the library keeps open (its own log functions write nothing).
constexpr char kLogName[] = "tshd.kx";

}  // namespace

extern "C" {

VARNO_EXPORT HttpTestContext* HD01(void* user_data, HttpEventCallback on_event,
                                   HttpQosCallback on_qos) {
  return platform::AbiGuard("HD01", static_cast<HttpTestContext*>(nullptr), [&] {
    TSInitLogPath((platform::StorageDir() + kLogName).c_str());
    TSPrint("HD01\n");
    auto context = std::make_unique<HttpTestContext>(user_data, on_event, on_qos);
    context->Start();
    return context.release();
  });
}

VARNO_EXPORT void HD02(HttpTestContext* context, HttpTestParams params) {
  platform::AbiGuard("HD02", [&] {
    TSPrint("HD02\n");
    if (context != nullptr) context->Configure(params);
  });
}

VARNO_EXPORT int32_t HD03(HttpTestContext* context) {
  return platform::AbiGuard("HD03", int32_t{-1}, [&] {
    TSPrint("HD03\n");
    return context != nullptr ? context->Run() : -1;
  });
}

VARNO_EXPORT void HD04(HttpTestContext* context, int32_t reason) {
  platform::AbiGuard("HD04", [&] {
    TSPrint("HD04");
    if (context != nullptr) context->Stop(reason);
  });
}

VARNO_EXPORT void HD05(HttpTestContext* context) {
  platform::AbiGuard("HD05", [&] {
    TSPrint("HD05");
    delete context;  // joins the quality thread
  });
}

VARNO_EXPORT const char* HD06(HttpTestContext* context) {
  return platform::AbiGuard("HD06", "", [&]() -> const char* {
    TSPrint("HD06");
    return context != nullptr ? context->RemoteAddress() : "";
  });
}

}  // extern "C"
