/*
 * Joins two tables when a connection closes: closers keyed by socket number, and weak transfer
 * references keyed by local address and port, which TakeSocket looks up and removes together.
 */
#include "transfer/common/connection_registry.h"

namespace xfer {

ConnectionRegistry& ConnectionRegistry::Get() {
  static ConnectionRegistry* registry = new ConnectionRegistry();
  return *registry;
}

void ConnectionRegistry::AddSocket(curl_socket_t fd, SocketCloser closer) {
  ts::MutexLock lock(&mu_);
  sockets_[fd] = closer;
}

void ConnectionRegistry::Attach(const std::string& local_ip, int local_port,
                                std::weak_ptr<Transfer> transfer) {
  ts::MutexLock lock(&mu_);
  // Assignment replaces an earlier transfer at the same endpoint, so the latest one attached wins.
  attached_[{local_ip, local_port}] = std::move(transfer);
}

void ConnectionRegistry::DetachAll(const Transfer* transfer) {
  ts::MutexLock lock(&mu_);
  for (auto it = attached_.begin(); it != attached_.end();) {
    std::shared_ptr<Transfer> t = it->second.lock();
    // Expired entries go too, whichever transfer they named; `transfer` is only compared, never
    // dereferenced.
    if (!t || t.get() == transfer) {
      it = attached_.erase(it);
    } else {
      ++it;
    }
  }
}

ConnectionRegistry::Closed ConnectionRegistry::TakeSocket(
    curl_socket_t fd, const std::optional<std::pair<std::string, int>>& local) {
  Closed closed;
  ts::MutexLock lock(&mu_);
  auto s = sockets_.find(fd);
  if (s != sockets_.end()) {
    closed.closer = s->second;
    sockets_.erase(s);
  }
  if (local) {
    auto a = attached_.find(*local);
    if (a != attached_.end()) {
      // Null if the transfer has expired; otherwise this strong reference keeps it alive after the
      // lock is released.
      closed.attached = a->second.lock();
      attached_.erase(a);
    }
  }
  return closed;
}

}  // namespace xfer
