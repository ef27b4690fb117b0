// The TSTC handle registry and the handle-level operations.
#include "engine/base/tstc.h"

#include <memory>
#include <new>

#include "engine/base/handle_registry.h"
#include "engine/base/tcp_acked.h"
#include "engine/base/tstc_connection.h"
#include "logging/ts_print.h"

namespace ts {
namespace {

HandleRegistry<TcpConnection>& TheRegistry() {
  // Never destroyed: connection threads may still run during process exit.
  static auto* registry = new HandleRegistry<TcpConnection>;
  return *registry;
}

// The returned shared pointer keeps the object alive for the rest of the calling function, even
// when another thread destroys the handle meanwhile.
std::shared_ptr<TcpConnection> Find(TSTCHandle handle) { return TheRegistry().Find(handle); }

// TSInitParam: false (with its log line) when the parameters are unusable.
bool TSInitParam(const TSTCConnectParams* params) {
  if (params == nullptr) {
    TSPrint("TSInitParam pInfo null\n");
    return false;
  }
  // Port 999 is refused and 1000 passes.
  if (params->callback == nullptr || params->port < 1000) {
    TSPrint("TSInitParam proc null or port:%d\n", params->port);
    return false;
  }
  return true;
}

}  // namespace

TSTCHandle TSTCInit(const TSTCConnectParams* params) {
  if (!TSInitParam(params)) return 0;
  // The number is drawn before the object exists because the constructor takes it.
  TSTCHandle handle = TheRegistry().NextHandle();
  try {
    std::shared_ptr<TcpConnection> connection(new (std::nothrow) TcpConnection(handle, *params));
    // Nothing is registered yet, so a failure here needs no removal: the local pointer frees the
    // object on return.
    if (!connection || !connection->Prepare()) return 0;
    // Registered before the threads start, so a callback on one of them can already use its handle
    // in the calls below.
    TheRegistry().Insert(handle, connection);
    if (!connection->StartThreads()) {
      // Takes the handle out again and stops the object, as one thread may have started before
      // another failed.
      TSTCDestroy(handle);
      return 0;
    }
  } catch (const std::bad_alloc&) {
    TSTCDestroy(handle);  // the shared pointer has deleted an object it could not hold
    return 0;
  }
  return handle;
}

int TSConnServer(TSTCHandle handle, const TSTCConnectParams* params) {
  auto connection = Find(handle);
  if (!connection) return -1;
  // Null keeps the stored parameters; a bad set is turned away before it reaches the connection.
  if (params != nullptr && !TSInitParam(params)) return -1;
  return connection->Connect(params);
}

int TSTCSetFirstMessage(TSTCHandle handle, const void* data, int length) {
  auto connection = Find(handle);
  return connection ? connection->SetFirstMessage(data, length) : -1;
}

int TSTCSend(TSTCHandle handle, const void* data, int length) {
  auto connection = Find(handle);
  return connection ? connection->Send(data, length) : -1;
}

int TSTCReconnect(TSTCHandle handle, int value) {
  auto connection = Find(handle);
  if (!connection) return -1;
  // The 0 below says only that the request was handed over, not that a new connection stands.
  connection->RequestReconnect(value);
  return 0;
}

int TSTCReadTraffic(TSTCHandle handle, int64_t* out) {
  auto connection = Find(handle);
  // Checked before the take, which resets the count: a call without a place for the result must
  // not lose bytes.
  if (!connection || out == nullptr) return -1;
  *out = connection->TakeTraffic();
  return 0;
}

int TSTCReadReceived(TSTCHandle handle, int64_t* out) {
  auto connection = Find(handle);
  if (!connection || out == nullptr) return -1;
  *out = connection->TakeReceived();
  return 0;
}

int TSTCReadArrived(TSTCHandle handle, int64_t* out) {
  auto connection = Find(handle);
  if (!connection || out == nullptr) return -1;
  *out = connection->TakeArrived();
  return 0;
}

int TSTCReadPeerHeld(TSTCHandle handle, int64_t* held, uint32_t* min_rtt_us) {
  auto connection = Find(handle);
  if (!connection || held == nullptr || min_rtt_us == nullptr) return -1;
  TcpConnection::PeerHeld peer = connection->ReadPeerHeld();
  // A negative count means the kernel gave none; both outputs then keep their old values.
  if (peer.bytes < 0) return -1;
  *held = peer.bytes;
  *min_rtt_us = peer.minRttUs;
  return 0;
}

int TSTCStop(TSTCHandle handle) {
  auto connection = Find(handle);
  if (!connection) return -1;
  // The handle stays registered, so later calls still find the stopped object until TSTCDestroy.
  connection->Stop();
  return 0;
}

int TSTCDestroy(TSTCHandle handle) {
  // Taken out before the stop, so new calls with this handle get -1 while the threads wind down.
  std::shared_ptr<TcpConnection> connection = TheRegistry().Take(handle);
  if (!connection) return -1;
  // The threads hold their own references; whoever lets go last frees it.
  if (!connection->stopped()) connection->Stop();
  return 0;
}

}  // namespace ts
