// Process-wide bookkeeping of the sockets that the layer opens (HTTP build),
// so that closing one can be told to the transfer the connection is attached
// to. Libcurl calls a connection's close-socket hook with the data of the
// transfer that *opened* it, possibly long after that transfer is gone, so
// the hook gets no per-transfer pointer; it looks the socket up here instead.
//
// A connection is attached to the transfer whose request runs on it (marked
// from the pre-request hook by the connection's local address and port) until
// that transfer is removed or cleaned up, or the connection closes.
// Thread-safe: one mutex guards both tables; callbacks run outside it.
#ifndef VARNO_TRANSFER_COMMON_CONNECTION_REGISTRY_H_
#define VARNO_TRANSFER_COMMON_CONNECTION_REGISTRY_H_

#include <curl/curl.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace xfer {

class Transfer;

// The close function that libcurl would have used for a socket: the one set
// on the opening transfer by the caller (or none: close()).
struct SocketCloser {
  curl_closesocket_callback function = nullptr;
  void* data = nullptr;
};

class ConnectionRegistry {
 public:
  // The one registry; never destroyed, so that connections closed while the
  // process exits still find it.
  static ConnectionRegistry& Get();

  void AddSocket(curl_socket_t fd, SocketCloser closer);
  // Marks the connection with this local endpoint as attached to `transfer`.
  void Attach(const std::string& local_ip, int local_port, std::weak_ptr<Transfer> transfer);
  // Drops every attachment to `transfer`.
  void DetachAll(const Transfer* transfer);

  struct Closed {
    SocketCloser closer;
    std::shared_ptr<Transfer> attached;  // null when no transfer is attached
  };
  // Forgets the socket and its attachment (the fd number may be reused as soon
  // as it is closed). `local` is its local endpoint, when known.
  Closed TakeSocket(curl_socket_t fd, const std::optional<std::pair<std::string, int>>& local);

 private:
  ConnectionRegistry() = default;

  ts::Mutex mu_;
  std::unordered_map<curl_socket_t, SocketCloser> sockets_ GUARDED_BY(mu_);
  std::map<std::pair<std::string, int>, std::weak_ptr<Transfer>> attached_ GUARDED_BY(mu_);
};

}  // namespace xfer

#endif  // VARNO_TRANSFER_COMMON_CONNECTION_REGISTRY_H_
