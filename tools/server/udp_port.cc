#include "tools/server/udp_port.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
  if (m_wakeFd >= 0) {
    uint64_t one = 1;
    ssize_t ignored = write(m_wakeFd, &one, sizeof(one));
    (void)ignored;
  }
  if (m_thread.joinable()) m_thread.join();
  if (m_fd >= 0) close(m_fd);
  if (m_wakeFd >= 0) close(m_wakeFd);
}

bool UdpPort::Open(const std::string& address, int port, int stop_fd, std::string* error) {
  m_stopFd = stop_fd;
  m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in in;
  memset(&in, 0, sizeof(in));
  in.sin_family = AF_INET;
  in.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address.c_str(), &in.sin_addr);
  int one = 1;
  int size = kReceiveBuffer;
  if (m_fd >= 0) {
    setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    setsockopt(m_fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  }
  if (m_wakeFd < 0 || m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&in), sizeof(in)) != 0) {
    *error = "cannot bind UDP " + address + ":" + std::to_string(port) + ": " + strerror(errno);
    return false;
  }
  m_thread = std::thread(&UdpPort::ReceiveThread, this);
  return true;
}

void UdpPort::Register(uint32_t client_id, const sockaddr_in& peer, DatagramSink* sink) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto placed = m_sinks.emplace(Key(client_id, peer), sink);
  if (placed.second) {
    ++m_registeredIds[client_id];
  } else {
    placed.first->second = sink;
  }
  const int64_t oldest = NowUs() - kHoldUs;
  for (auto it = m_held.begin(); it != m_held.end();) {
    wire::ClientPacketHeader h;
    wire::DecodeClientHeader(it->head, wire::kClientHeaderSize, &h);
    if (h.clientId != client_id || it->from.sin_addr.s_addr != peer.sin_addr.s_addr) {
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
    it = m_held.erase(it);
  }
}

void UdpPort::Unregister(uint32_t client_id, const sockaddr_in& peer) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_sinks.erase(Key(client_id, peer)) == 0) return;
  auto it = m_registeredIds.find(client_id);
  if (it != m_registeredIds.end() && --it->second <= 0) m_registeredIds.erase(it);
}

ssize_t UdpPort::SendTo(const sockaddr_in& to, const void* data, size_t length) {
  for (int attempt = 0;; ++attempt) {
    ssize_t n = sendto(m_fd, data, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
                       sizeof(to));
    if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK) || attempt == 1) return n;
    pollfd p = {m_fd, POLLOUT, 0};
    poll(&p, 1, 5);
  }
}

void UdpPort::DispatchLocked(const uint8_t* data, size_t length, const sockaddr_in& from,
                             int64_t arrival_us) {
  Datagram d;
  wire::DecodeClientHeader(data, length, &d.header);
  auto it = m_sinks.find(Key(d.header.clientId, from));
  if (it != m_sinks.end()) {
    d.data = data;
    d.available = length;
    d.length = length;
    d.from = from;
    d.arrivalUs = arrival_us;
    it->second->OnDatagram(d);
    return;
  }
  if (m_registeredIds.count(d.header.clientId) != 0) {
    m_foreign.fetch_add(1);
    return;
  }
  while (!m_held.empty() &&
         (m_held.size() >= kHoldMax || m_held.front().arrivalUs < arrival_us - kHoldUs)) {
    m_held.pop_front();
    m_unclaimed.fetch_add(1);
  }
  Held h;
  memset(h.head, 0, sizeof(h.head));
  memcpy(h.head, data, std::min(length, kHeldBytes));
  h.length = length;
  h.from = from;
  h.arrivalUs = arrival_us;
  m_held.push_back(h);
}

void UdpPort::ReceiveThread() {
  std::vector<uint8_t> buffer(65536);
  while (true) {
    pollfd fds[3] = {{m_fd, POLLIN, 0}, {m_stopFd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
    if (poll(fds, 3, 1000) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0 || fds[2].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    // Drains what is queued; the flags are looked at again after a batch.
    for (int i = 0; i < 1024; ++i) {
      sockaddr_in from;
      socklen_t len = sizeof(from);
      ssize_t n = recvfrom(m_fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) break;
      if (static_cast<size_t>(n) < wire::kClientHeaderSize) {
        m_dropped.fetch_add(1);
        continue;
      }
      std::lock_guard<std::mutex> lock(m_mutex);
      DispatchLocked(buffer.data(), static_cast<size_t>(n), from, NowUs());
    }
  }
}

}  // namespace server
