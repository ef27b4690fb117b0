// The TSTC handle registry and the handle-level operations.
#include "engine/base/tstc.h"

#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

#include "engine/base/tstc_connection.h"
#include "logging/ts_print.h"

namespace ts {
namespace {

// Handles are never reused, so a stale handle can only miss, never reach a
// newer object.
struct Registry {
  std::mutex mutex;
  std::unordered_map<TSTCHandle, std::shared_ptr<TcpConnection>> live;
  TSTCHandle next = 1;
};

Registry& TheRegistry() {
  // Never destroyed: connection threads may still run during process exit.
  static Registry* registry = new Registry;
  return *registry;
}

std::shared_ptr<TcpConnection> Find(TSTCHandle handle) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.live.find(handle);
  return it == r.live.end() ? nullptr : it->second;
}

// TSInitParam: false (with its log line) when the parameters are unusable.
bool TSInitParam(const TSTCConnectParams* params) {
  if (params == nullptr) {
    TSPrint("TSInitParam pInfo null\n");
    return false;
  }
  if (params->callback == nullptr || params->port < 1000) {
    TSPrint("TSInitParam proc null or port:%d\n", params->port);
    return false;
  }
  return true;
}

}  // namespace

TSTCHandle TSTCInit(const TSTCConnectParams* params) {
  if (!TSInitParam(params)) return 0;
  Registry& r = TheRegistry();
  std::shared_ptr<TcpConnection> connection;
  TSTCHandle handle = 0;
  try {
    std::lock_guard<std::mutex> lock(r.mutex);
    handle = r.next++;
    connection = std::shared_ptr<TcpConnection>(new (std::nothrow) TcpConnection(handle, *params));
    if (!connection || !connection->Prepare()) return 0;
    r.live.emplace(handle, connection);
  } catch (const std::bad_alloc&) {
    return 0;  // the shared pointer deleted the object
  }
  if (!connection->StartThreads()) {
    TSTCDestroy(handle);
    return 0;
  }
  return handle;
}

int TSConnServer(TSTCHandle handle, const TSTCConnectParams* params) {
  auto connection = Find(handle);
  if (!connection) return -1;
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
  connection->RequestReconnect(value);
  return 0;
}

int TSTCReadTraffic(TSTCHandle handle, int64_t* out) {
  auto connection = Find(handle);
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

int TSTCStop(TSTCHandle handle) {
  auto connection = Find(handle);
  if (!connection) return -1;
  connection->Stop();
  return 0;
}

int TSTCDestroy(TSTCHandle handle) {
  std::shared_ptr<TcpConnection> connection;
  {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.live.find(handle);
    if (it == r.live.end()) return -1;
    connection = std::move(it->second);
    r.live.erase(it);
  }
  // The threads hold their own references; whoever lets go last frees it.
  if (!connection->stopped()) connection->Stop();
  return 0;
}

}  // namespace ts
