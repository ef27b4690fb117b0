#include "tools/server/udp_port.h"

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <netinet/icmp6.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace server {
namespace {

// How long and how many unclaimed datagrams are held for a late session.
constexpr int64_t kHoldUs = 3000000;
constexpr size_t kHoldMax = 8192;
// Receive buffer asked for; the kernel caps it at net.core.rmem_max.
constexpr int kReceiveBuffer = 8 << 20;

int64_t NowUs() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

}  // namespace

UdpPort::~UdpPort() {
  wake_.Notify();
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
}

bool UdpPort::Open(const std::string& address, int port, bool shared, int stop_fd,
                   std::string* error) {
  stop_fd_ = stop_fd;
  const bool woken = wake_.Open();
  const bool flushable = flush_.Open();
  Endpoint at;
  if (!Endpoint::Parse(address, port, &at)) {
    *error = "bad UDP address " + address;
    return false;
  }
  family_ = at.family();
  fd_ = socket(family_, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int one = 1;
  int size = kReceiveBuffer;
  if (fd_ >= 0) {
    if (shared) setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    // ICMP errors of what the sessions send come back on the error queue.
    setsockopt(fd_, IPPROTO_IP, IP_RECVERR, &one, sizeof(one));
    if (family_ == AF_INET6) {
      int zero = 0;  // "::" takes IPv4 clients too
      setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero));
      setsockopt(fd_, IPPROTO_IPV6, IPV6_RECVERR, &one, sizeof(one));
    }
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  }
  if (!woken || !flushable || fd_ < 0 || bind(fd_, at.sa(), at.len()) != 0) {
    *error = "cannot bind UDP " + address + ":" + std::to_string(port) + ": " + strerror(errno);
    return false;
  }
  thread_ = std::thread(&UdpPort::ReceiveThread, this);
  return true;
}

void UdpPort::Register(uint32_t client_id, const Endpoint& peer, DatagramSink* sink) {
  ts::MutexLock lock(&mutex_);
  auto placed = sinks_.emplace(SinkKey(client_id, peer), sink);
  if (placed.second) {
    ++registered_ids_[client_id];
  } else {
    placed.first->second = sink;
  }
  const int64_t oldest = NowUs() - kHoldUs;
  for (auto it = held_.begin(); it != held_.end();) {
    wire::ClientPacketHeader h;
    wire::DecodeClientHeader(it->head, wire::kClientHeaderSize, &h);
    if (h.clientId != client_id || it->from.Host() != peer.Host()) {
      ++it;
      continue;
    }
    if (it->arrivalUs >= oldest) {
      Datagram d;
      d.header = h;
      d.data = it->head;
      d.available = std::min(it->length, kHeldBytes);
      d.length = it->length;
      d.from = it->from;
      d.arrivalUs = it->arrivalUs;
      sink->OnDatagram(d);
    }
    it = held_.erase(it);
  }
}

void UdpPort::Unregister(uint32_t client_id, const Endpoint& peer) {
  ts::MutexLock lock(&mutex_);
  if (sinks_.erase(SinkKey(client_id, peer)) == 0) return;
  auto it = registered_ids_.find(client_id);
  if (it != registered_ids_.end() && --it->second <= 0) registered_ids_.erase(it);
}

ssize_t UdpPort::SendTo(const Endpoint& to, const void* data, size_t length) {
  for (int attempt = 0;; ++attempt) {
    ssize_t n = sendto(fd_, data, length, MSG_NOSIGNAL, to.sa(), to.len());
    if (n >= 0 || attempt == 1) return n;
    // An ICMP error of the shared socket (any session's) is reported once,
    // to whichever call comes next; this datagram was not sent.
    if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return n;
    pollfd p = {fd_, POLLOUT, 0};
    poll(&p, 1, 5);
  }
}

void UdpPort::Watch(const Endpoint& to) {
  ts::MutexLock lock(&mutex_);
  watched_.emplace(DestinationKey(to), 0);
}

void UdpPort::Unwatch(const Endpoint& to) {
  ts::MutexLock lock(&mutex_);
  watched_.erase(DestinationKey(to));
}

bool UdpPort::Unreachable(const Endpoint& to) {
  ts::MutexLock lock(&mutex_);
  auto it = watched_.find(DestinationKey(to));
  return it != watched_.end() && it->second > 0;
}

void UdpPort::ReadErrors() {
  for (int i = 0; i < 1024; ++i) {
    Endpoint to;
    uint8_t data[64];
    char control[512];
    iovec io = {data, sizeof(data)};
    msghdr msg{};
    msg.msg_name = &to.addr;
    msg.msg_namelen = sizeof(to.addr);
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    if (recvmsg(fd_, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      const bool v4 = c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR;
      const bool v6 = c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_RECVERR;
      if (!v4 && !v6) continue;
      sock_extended_err err;
      memcpy(&err, CMSG_DATA(c), sizeof(err));
      const bool unreachable =
          (err.ee_origin == SO_EE_ORIGIN_ICMP && err.ee_type == ICMP_DEST_UNREACH) ||
          (err.ee_origin == SO_EE_ORIGIN_ICMP6 && err.ee_type == ICMP6_DST_UNREACH);
      if (!unreachable) continue;
      ts::MutexLock lock(&mutex_);
      auto it = watched_.find(DestinationKey(to));
      if (it != watched_.end()) ++it->second;
    }
  }
}

bool UdpPort::Flush(int timeout_ms) {
  std::unique_lock<std::mutex> lock(flush_mutex_);
  const uint64_t ticket = ++flush_asked_;
  flush_.Notify();
  return flushed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return flush_done_ >= ticket; });
}

void UdpPort::DispatchLocked(const uint8_t* data, size_t length, const Endpoint& from,
                             int64_t arrival_us) {
  Datagram d;
  wire::DecodeClientHeader(data, length, &d.header);
  auto it = sinks_.find(SinkKey(d.header.clientId, from));
  if (it != sinks_.end()) {
    d.data = data;
    d.available = length;
    d.length = length;
    d.from = from;
    d.arrivalUs = arrival_us;
    it->second->OnDatagram(d);
    return;
  }
  if (registered_ids_.count(d.header.clientId) != 0) {
    foreign_.fetch_add(1);
    return;
  }
  while (!held_.empty() &&
         (held_.size() >= kHoldMax || held_.front().arrivalUs < arrival_us - kHoldUs)) {
    held_.pop_front();
    unclaimed_.fetch_add(1);
  }
  Held h;
  memset(h.head, 0, sizeof(h.head));
  memcpy(h.head, data, std::min(length, kHeldBytes));
  h.length = length;
  h.from = from;
  h.arrivalUs = arrival_us;
  held_.push_back(h);
}

void UdpPort::ExpireHeld() {
  ts::MutexLock lock(&mutex_);
  if (held_.empty()) return;
  const int64_t oldest = NowUs() - kHoldUs;
  while (!held_.empty() && held_.front().arrivalUs < oldest) {
    held_.pop_front();
    unclaimed_.fetch_add(1);
  }
  if (held_.empty()) std::deque<Held>().swap(held_);  // its memory back
}

void UdpPort::MarkFlushed(uint64_t ticket) {
  std::lock_guard<std::mutex> lock(flush_mutex_);
  if (ticket <= flush_done_) return;
  flush_done_ = ticket;
  flushed_.notify_all();
}

void UdpPort::ReceiveThread() {
  std::vector<uint8_t> buffer(65536);
  while (true) {
    pollfd fds[4] = {
        {fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}, {wake_.fd(), POLLIN, 0}, {flush_.fd(), POLLIN, 0}};
    if (poll(fds, 4, 1000) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0 || fds[2].revents != 0) return;
    if ((fds[0].revents & POLLERR) != 0) ReadErrors();
    ExpireHeld();
    if ((fds[3].revents & POLLIN) != 0) flush_.Drain();
    // Every flush asked for by now is served once a read below finds the
    // queue empty: what was queued before the request has been read then.
    uint64_t serving;
    {
      std::lock_guard<std::mutex> lock(flush_mutex_);
      serving = flush_asked_;
    }
    // Drains what is queued; the flags are looked at again after a batch.
    for (int i = 0; i < 1024; ++i) {
      Endpoint from;
      socklen_t len = sizeof(from.addr);
      ssize_t n = recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT, from.sa(), &len);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) MarkFlushed(serving);
        // A pending ICMP error is reported once instead of a datagram.
        if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) continue;
        break;
      }
      if (static_cast<size_t>(n) < wire::kClientHeaderSize) {
        dropped_.fetch_add(1);
        continue;
      }
      ts::MutexLock lock(&mutex_);
      DispatchLocked(buffer.data(), static_cast<size_t>(n), from, NowUs());
    }
  }
}

}  // namespace server
