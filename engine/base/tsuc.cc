// The TSUC handle registry and the handle-level operations.
#include "engine/base/tsuc.h"

#include <memory>
#include <new>

#include "engine/base/handle_registry.h"
#include "engine/base/tsuc_endpoint.h"
#include "logging/ts_print.h"

namespace ts {
namespace {

HandleRegistry<UdpEndpoint>& TheRegistry() {
  // Never destroyed: objects may still be in use during process exit.
  static auto* registry = new HandleRegistry<UdpEndpoint>;
  return *registry;
}

// The returned shared_ptr is what keeps an endpoint alive for the length of one call. If another
// thread destroys the handle meanwhile, the registry's reference goes, but the object and its
// socket last until this one is released.
std::shared_ptr<UdpEndpoint> Find(TSUCHandle handle) { return TheRegistry().Find(handle); }

bool CheckParams(const TSUCParams* p) {
  if (p == nullptr) {
    TSPrint("TSUCInit param null\n");
    return false;
  }
  // The lower bound applies only to the port a role uses, the upper bound to both. A send-only
  // object with destination 5000 and local 0 passes; destination 999 fails.
  if (((p->roles & kTSUCSend) != 0 && p->destinationPort < 1000) ||
      ((p->roles & kTSUCReceive) != 0 && p->localPort < 1000) || p->destinationPort > 65535 ||
      p->localPort > 65535) {
    TSPrint("TSUCInit port error, dst:%d, local:%d\n", p->destinationPort, p->localPort);
    return false;
  }
  return true;
}

}  // namespace

TSUCHandle TSUCInit(const TSUCParams* params) {
  if (!CheckParams(params)) return 0;
  TSUCHandle handle = TheRegistry().NextHandle();
  std::shared_ptr<UdpEndpoint> endpoint(new (std::nothrow) UdpEndpoint(handle, *params));
  if (!endpoint) return 0;
  // Insertion comes after Open, so no other thread can look up an endpoint that is still being set
  // up.
  if (!endpoint->Open()) return 0;  // the destructor logs "Delete TSUC\n"
  TheRegistry().Insert(handle, std::move(endpoint));
  return handle;
}

int TSUCStart(TSUCHandle handle) {
  auto endpoint = Find(handle);
  return endpoint ? endpoint->Start() : -1;
}

int TSUCStop(TSUCHandle handle) {
  auto endpoint = Find(handle);
  return endpoint ? endpoint->Stop() : -1;
}

int TSUCSend(TSUCHandle handle, const void* data, int length) {
  auto endpoint = Find(handle);
  return endpoint ? endpoint->Send(data, length) : -1;
}

int TSUCSendBatch(TSUCHandle handle, const void* data, int stride, int length, int count) {
  auto endpoint = Find(handle);
  return endpoint ? endpoint->SendBatch(data, stride, length, count) : -1;
}

int TSUCTakeCount(TSUCHandle handle, int64_t* bytes, int64_t* last_receive_us) {
  auto endpoint = Find(handle);
  if (!endpoint) return -1;
  int64_t last = 0;
  int64_t n = endpoint->TakeCount(&last);
  if (bytes != nullptr) *bytes = n;
  if (last_receive_us != nullptr) *last_receive_us = last;
  return 0;
}

int TSUCDiscardCount(TSUCHandle handle, int64_t* discarded) {
  return TSUCTakeCount(handle, discarded, nullptr);
}

int TSUCDelivered(TSUCHandle handle) {
  auto endpoint = Find(handle);
  if (!endpoint) return -1;
  return endpoint->Delivered() ? 1 : 0;
}

int TSUCDestroy(TSUCHandle handle) {
  std::shared_ptr<UdpEndpoint> endpoint = Find(handle);
  if (!endpoint) return -1;
  // Tested before Take, so that a refused call leaves the handle registered and usable.
  if (endpoint->OnOwnThread()) {
    TSPrint("TSUCDestroy from its own callback refused\n");
    return -1;
  }
  endpoint = TheRegistry().Take(handle);
  if (!endpoint) return -1;  // destroyed meanwhile by another thread
  // The threads must be joined before the last reference goes, because destroying a joinable
  // std::thread ends the process.
  endpoint->Stop();
  return 0;
}

}  // namespace ts
