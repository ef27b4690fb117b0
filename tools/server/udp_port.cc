#include "tools/server/udp_port.h"

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <netinet/icmp6.h>
#include <netinet/ip_icmp.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "engine/base/socket_util.h"

namespace server {
namespace {

// How long and how many unclaimed datagrams are held for a late session.
constexpr int64_t kHoldUs = 3000000;
constexpr size_t kHoldMax = 8192;
// Receive buffer asked for; the kernel caps it at net.core.rmem_max.
constexpr int kReceiveBuffer = 8 << 20;
// How long the receive thread lets datagrams gather while they flow, us,
// and the least it shrinks to while a round finds a quarter of the buffer.
constexpr int kGatherUs = 2000;
constexpr int kGatherMinUs = 62;

int64_t NowUs() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

int64_t MonotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool SaysUnreachable(int error) {
  return error == ECONNREFUSED || error == EHOSTUNREACH || error == ENETUNREACH;
}

// ICMP errors of what a socket sends come back on its error queue (and
// fail its next send), for either family.
void AskErrors(int fd, int family) {
  int one = 1;
  setsockopt(fd, IPPROTO_IP, IP_RECVERR, &one, sizeof(one));
  if (family == AF_INET6) {
    int zero = 0;  // "::" takes IPv4 clients too
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero));
    setsockopt(fd, IPPROTO_IPV6, IPV6_RECVERR, &one, sizeof(one));
  }
}

}  // namespace

// Datagrams read in one recvmmsg (MSG_TRUNC: `msgs[i].msg_len` is the
// full length, at most kReadBytes of it read).
struct UdpPort::Batch {
  explicit Batch(int n) : slots(n), msgs(n), io(n) {}
  struct Slot {
    uint8_t data[kReadBytes];
    Endpoint from;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec)) + 64];
  };
  // The kernel's receive stamp of datagram `i`, 0 when it has none.
  int64_t KernelStampUs(int i) const {
    const msghdr& m = msgs[i].msg_hdr;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr;
         c = CMSG_NXTHDR(const_cast<msghdr*>(&m), c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
      timespec ts;
      memcpy(&ts, CMSG_DATA(c), sizeof(ts));
      return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
    }
    return 0;
  }
  std::vector<Slot> slots;
  std::vector<mmsghdr> msgs;
  std::vector<iovec> io;
};

int UdpPort::ReadBatch(int fd, Batch* b) {
  const int n = static_cast<int>(b->slots.size());
  for (int i = 0; i < n; ++i) {
    Batch::Slot& s = b->slots[i];
    b->io[i] = {s.data, sizeof(s.data)};
    msghdr& m = b->msgs[i].msg_hdr;
    m = msghdr{};
    m.msg_name = &s.from.addr;
    m.msg_namelen = sizeof(s.from.addr);
    m.msg_iov = &b->io[i];
    m.msg_iovlen = 1;
    m.msg_control = s.control;
    m.msg_controllen = sizeof(s.control);
  }
  return recvmmsg(fd, b->msgs.data(), static_cast<unsigned>(n), MSG_DONTWAIT | MSG_TRUNC, nullptr);
}

bool UdpPort::DispatchBatch(Batch* b, int n) {
  ts::MutexLock lock(&mutex_);
  bool stamped = true;
  for (int i = 0; i < n; ++i) {
    const size_t length = b->msgs[i].msg_len;
    if (length < wire::kClientHeaderSize) {
      dropped_.fetch_add(1);
      continue;
    }
    int64_t stamp = b->KernelStampUs(i);
    if (stamp == 0) {
      stamp = NowUs();
      stamped = false;
    }
    DispatchLocked(b->slots[i].data, length, b->slots[i].from, stamp);
  }
  return stamped;
}

void PaceUntilNs(int64_t due, int64_t interval_ns) {
  constexpr int64_t kSpinNs = 20000;
  const int64_t spin = interval_ns >= 2 * kSpinNs ? kSpinNs : 0;
  if (due - MonotonicNs() > spin) {
    const int64_t wake = due - spin;
    timespec ts = {static_cast<time_t>(wake / 1000000000), static_cast<long>(wake % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
  }
  while (MonotonicNs() < due) {
  }
}

UdpPort::~UdpPort() {
  wake_.Notify();
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
}

bool UdpPort::Open(const std::string& address, int port, bool shared, int stop_fd,
                   std::string* error) {
  stop_fd_ = stop_fd;
  shared_ = shared;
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
    // A stream's connected socket (UdpStream) binds the same address; the
    // kernel lets only sockets of the same user share it this way.
    setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
    AskErrors(fd_, family_);
    setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof(one));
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

bool UdpPort::MarkIfUnreachable(const Endpoint& to, int error) {
  if (!SaysUnreachable(error)) return false;
  ts::MutexLock lock(&mutex_);
  auto it = watched_.find(DestinationKey(to));
  if (it != watched_.end()) ++it->second;
  return true;
}

void UdpPort::ReadErrors(int fd) {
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
    if (recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return;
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
  ts::MutexLock lock(&flush_mutex_);
  const uint64_t ticket = ++flush_asked_;
  flush_.Notify();
  return flushed_.WaitFor(lock, std::chrono::milliseconds(timeout_ms),
                          [&]() REQUIRES(flush_mutex_) { return flush_done_ >= ticket; });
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
  ts::MutexLock lock(&flush_mutex_);
  if (ticket <= flush_done_) return;
  flush_done_ = ticket;
  flushed_.NotifyAll();
}

void UdpPort::ReceiveThread() {
  Batch batch(32);
  // A quarter of the receive buffer per round; the kernel charges each
  // datagram with its own overhead too, about a kilobyte.
  int buffer_bytes = 0;
  socklen_t buffer_length = sizeof(buffer_bytes);
  if (getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer_bytes, &buffer_length) != 0) buffer_bytes = 0;
  const int64_t round_limit = buffer_bytes / 4;
  bool flowing = false;
  int gather_us = kGatherUs;
  while (true) {
    pollfd fds[4] = {
        {stop_fd_, POLLIN, 0}, {wake_.fd(), POLLIN, 0}, {flush_.fd(), POLLIN, 0}, {fd_, POLLIN, 0}};
    if (flowing) {
      const timespec gather = {0, gather_us * 1000L};
      if (ppoll(fds, 3, &gather, nullptr) < 0 && errno != EINTR) return;
    } else if (poll(fds, 4, 1000) < 0 && errno != EINTR) {
      return;
    }
    if (fds[0].revents != 0 || fds[1].revents != 0) return;
    if ((fds[3].revents & POLLERR) != 0) ReadErrors(fd_);
    ExpireHeld();
    if ((fds[2].revents & POLLIN) != 0) flush_.Drain();
    // Every flush asked for by now is served once a read below finds the
    // queue empty: what was queued before the request has been read then.
    uint64_t serving;
    {
      ts::MutexLock lock(&flush_mutex_);
      serving = flush_asked_;
    }
    // Drains what is queued; the flags are looked at again after 1,024.
    int taken = 0;
    int64_t round_bytes = 0;
    bool stamped = true;
    while (taken < 1024) {
      const int n = ReadBatch(fd_, &batch);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) MarkFlushed(serving);
        // A pending ICMP error is reported once instead of a datagram.
        if (SaysUnreachable(errno)) {
          ReadErrors(fd_);
          ++taken;
          continue;
        }
        break;
      }
      for (int i = 0; i < n; ++i) round_bytes += static_cast<int64_t>(batch.msgs[i].msg_len) + 1024;
      stamped = DispatchBatch(&batch, n) && stamped;
      taken += std::max(n, 1);
    }
    // While datagrams keep coming, what gathered is read this often rather
    // than on a wake-up for each (the stamps are the kernel's); less often
    // than a quarter of the buffer fills. Without the kernel's stamps
    // (an emulator) every datagram is read as it comes.
    flowing = round_bytes > 0 && stamped;
    if (round_limit > 0 && round_bytes > round_limit) {
      gather_us = std::max(kGatherMinUs, gather_us / 2);
    } else if (round_bytes < round_limit / 4) {
      gather_us = std::min(kGatherUs, gather_us * 2);
    }
  }
}

UdpStream::UdpStream(UdpPort* port, const Endpoint& to) : port_(port), to_(to) {
  Endpoint own;
  socklen_t own_length = sizeof(own.addr);
  if (port_->fd_ < 0 || getsockname(port_->fd_, own.sa(), &own_length) != 0) return;
  const int fd = socket(port_->family_, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  int one = 1;
  int size = kReceiveBuffer;
  // Next to the port's socket and, on a shared port, the engine's.
  if (port_->shared_) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof(one));
  AskErrors(fd, port_->family_);
  if (bind(fd, own.sa(), own.len()) != 0) {
    close(fd);
    return;
  }
  fd_ = fd;
  if (connect(fd, to.sa(), to.len()) != 0) {
    Relay();  // bound, not connected: it may have taken others' datagrams
    close(fd);
    fd_ = -1;
  }
}

UdpStream::~UdpStream() {
  if (fd_ < 0) return;
  Relay();
  close(fd_);
}

void UdpStream::Relay() {
  if (fd_ < 0) return;
  port_->ReadErrors(fd_);
  UdpPort::Batch batch(4);
  for (int i = 0; i < 256; ++i) {
    const int n = UdpPort::ReadBatch(fd_, &batch);
    if (n < 0) {
      if (port_->MarkIfUnreachable(to_, errno)) continue;
      return;
    }
    port_->DispatchBatch(&batch, n);
  }
}

int UdpStream::SendOnce(const uint8_t* data, size_t size, int count) {
  const int fd = fd_ >= 0 ? fd_ : port_->fd_;
  if (fd_ >= 0 && count == 1) return send(fd, data, size, MSG_NOSIGNAL) >= 0 ? 1 : -1;
  if (fd_ >= 0 && segment_ && size > 0 && count <= ts::SegmentsFit(size)) {
    if (ts::SendSegments(fd, nullptr, 0, data, size, count) == count) return count;
    // The kernel, the route or the device without it: datagram by datagram.
    if (!ts::SegmentsRefused(errno)) return -1;
    segment_ = false;
  }
  mmsghdr msgs[kBatch];
  iovec io[kBatch];
  count = std::min(count, kBatch);
  for (int i = 0; i < count; ++i) {
    io[i] = {const_cast<uint8_t*>(data + static_cast<size_t>(i) * size), size};
    msgs[i] = mmsghdr{};
    if (fd_ < 0) {
      msgs[i].msg_hdr.msg_name = const_cast<sockaddr*>(to_.sa());
      msgs[i].msg_hdr.msg_namelen = to_.len();
    }
    msgs[i].msg_hdr.msg_iov = &io[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  return sendmmsg(fd, msgs, static_cast<unsigned>(count), MSG_NOSIGNAL);
}

int UdpStream::Send(const uint8_t* data, size_t size, int count) {
  int sent = 0;
  bool waited = false, retried = false;
  while (sent < count) {
    const int n = SendOnce(data + static_cast<size_t>(sent) * size, size, count - sent);
    if (n > 0) {
      sent += n;
      continue;
    }
    const int error = errno;
    if ((error == EAGAIN || error == EWOULDBLOCK) && !waited) {
      waited = true;
      pollfd p = {fd_ >= 0 ? fd_ : port_->fd_, POLLOUT, 0};
      poll(&p, 1, 5);
      continue;
    }
    if (fd_ >= 0) {
      // The connected socket's errors are its destination's alone.
      port_->MarkIfUnreachable(to_, error);
      break;
    }
    // An ICMP error of the shared socket (any session's) is reported once,
    // to whichever call comes next; these datagrams were not sent.
    if (!SaysUnreachable(error) || retried) break;
    retried = true;
  }
  return sent;
}

}  // namespace server
