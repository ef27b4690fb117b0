#include "engine/base/tsuc_endpoint.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "engine/base/socket_util.h"
#include "engine/base/ts_clock.h"
#include "logging/ts_print.h"

namespace ts {
namespace {

// Datagrams read in one go before the receive thread looks at its flags.
constexpr int kReadsPerWake = 256;
// Reporting period, ms.
constexpr int kReportMs = 100;

// The receive time of the datagram being delivered on this thread.
thread_local int64_t t_deliveryReceiveUs = 0;

// One datagram with its source and, when the socket stamps them, the
// kernel's receive time (0 without one).
ssize_t ReceiveStamped(int fd, std::vector<uint8_t>* buffer, sockaddr_in* source,
                       socklen_t* source_length, int64_t* stamp_us) {
  iovec io = {buffer->data(), buffer->size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  msghdr m{};
  m.msg_name = source;
  m.msg_namelen = *source_length;
  m.msg_iov = &io;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof(control);
  ssize_t n = recvmsg(fd, &m, MSG_DONTWAIT);
  *source_length = m.msg_namelen;
  *stamp_us = 0;
  if (n < 0) return n;
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec ts;
      memcpy(&ts, CMSG_DATA(c), sizeof(ts));
      *stamp_us = static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
    }
  }
  return n;
}

}  // namespace

int64_t TSUCDatagramReceiveUs() { return t_deliveryReceiveUs; }

UdpEndpoint::UdpEndpoint(TSUCHandle handle, const TSUCParams& params)
    : m_handle(handle), m_params(params) {}

UdpEndpoint::~UdpEndpoint() {
  if (m_socket >= 0) close(m_socket);
  if (m_wakeFd >= 0) close(m_wakeFd);
  TSPrint("Delete TSUC\n");
}

bool UdpEndpoint::Open() {
  m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m_wakeFd < 0) return false;
  m_socket = UdpSocket(m_params.sendBuffer, m_params.receiveBuffer);
  if (m_socket < 0) return false;
  if ((m_params.roles & kTSUCSend) != 0 || m_params.onlyFromServer == 1) {
    m_destination.sin_family = AF_INET;
    m_destination.sin_port = htons(static_cast<uint16_t>(m_params.destinationPort));
    char address[sizeof(m_params.serverAddress) + 1] = {};
    memcpy(address, m_params.serverAddress, sizeof(m_params.serverAddress));
    if (inet_pton(AF_INET, address, &m_destination.sin_addr) != 1) {
      TSPrint("TSUC bad server address: %s\n", address);
    }
  }
  if (m_params.perDatagram == 1) {
    // Receive stamps for the datagrams handed over one by one.
    int on = 1;
    setsockopt(m_socket, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on));
  }
  if ((m_params.roles & kTSUCReceive) != 0 && BindAny(m_socket, m_params.localPort) != 0) {
    TSPrint("TSUC bind fail, port:%d\n", m_params.localPort);
    m_socket = -1;  // BindAny closed it
  }
  return true;
}

int UdpEndpoint::Start() {
  if ((m_params.roles & kTSUCReceive) == 0 || m_stopped.load()) return -1;
  std::lock_guard<std::mutex> lock(m_threadsMutex);
  if (m_receiver.joinable() || m_reporter.joinable()) return -1;
  m_running.store(true);
  try {
    m_receiver = std::thread(&UdpEndpoint::ReceiveThread, this);
    m_reporter = std::thread(&UdpEndpoint::ReportThread, this);
  } catch (const std::system_error& e) {
    TSPrint("pthread_create fail[%d]\n", e.code().value());
    m_running.store(false);
    if (m_receiver.joinable()) m_receiver.join();
    return -1;
  }
  return 0;
}

bool UdpEndpoint::OnOwnThread() const {
  std::thread::id self = std::this_thread::get_id();
  return self == m_receiverId.load() || self == m_reporterId.load();
}

int UdpEndpoint::Stop() {
  if (OnOwnThread()) {
    TSPrint("TSUCStop from its own callback refused\n");
    return -1;
  }
  m_running.store(false);
  if (!m_stopped.exchange(true)) {
    uint64_t one = 1;
    ssize_t ignored = write(m_wakeFd, &one, sizeof(one));
    (void)ignored;
  }
  std::lock_guard<std::mutex> lock(m_threadsMutex);
  if (m_receiver.joinable()) m_receiver.join();
  if (m_reporter.joinable()) m_reporter.join();
  return 0;
}

int UdpEndpoint::Send(const void* data, int length) {
  if ((m_params.roles & kTSUCSend) == 0 || m_socket < 0 || length < 0 ||
      (data == nullptr && length > 0)) {
    return -1;
  }
  return static_cast<int>(SendDatagram(m_socket, m_destination, data, static_cast<size_t>(length)));
}

int64_t UdpEndpoint::TakeCount(int64_t* last_us) {
  std::unique_lock<std::mutex> lock(m_mutex);
  // A report taken before this call but still being delivered would hand
  // the owner bytes received before it; wait for it (unless this is that
  // delivery's own callback).
  if (std::this_thread::get_id() != m_reporterId.load())
    m_reportDone.wait(lock, [this] { return !m_reporting; });
  int64_t taken = m_count;
  m_count = 0;
  *last_us = m_lastReceiveUs;
  return taken;
}

bool UdpEndpoint::Nap(int ms) {
  pollfd p = {m_wakeFd, POLLIN, 0};
  poll(&p, 1, ms);
  return m_running.load();
}

void UdpEndpoint::ReceiveThread() {
  m_receiverId.store(std::this_thread::get_id());
  std::vector<uint8_t> buffer(kTSUCReceiveBuffer);
  const bool count = m_params.noCount == 0;
  const bool deliver = m_params.perDatagram == 1 && m_params.callback != nullptr;
  const bool only_server = m_params.onlyFromServer == 1;
  while (m_running.load()) {
    if (m_socket < 0) {
      Nap(200);
      continue;
    }
    int ready = WaitFd(m_socket, POLLIN, 100, m_wakeFd);
    if (ready == kWaitCancelled) break;
    if (ready <= 0) continue;
    for (int i = 0; i < kReadsPerWake && m_running.load(); ++i) {
      sockaddr_in source{};
      socklen_t source_length = sizeof(source);
      int64_t stamp_us = 0;
      ssize_t n = deliver ? ReceiveStamped(m_socket, &buffer, &source, &source_length, &stamp_us)
                          : recvfrom(m_socket, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&source), &source_length);
      if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          // ICMP errors (a closed port at the peer) surface here; pause
          // rather than spin on them.
          Nap(10);
        }
        break;
      }
      if (only_server && (source_length < sizeof(source) ||
                          source.sin_addr.s_addr != m_destination.sin_addr.s_addr)) {
        continue;
      }
      if (deliver) {
        t_deliveryReceiveUs = stamp_us > 0 ? stamp_us : getTimeUS();
        m_params.callback(m_params.owner, m_handle, kTSUCEventDatagram, buffer.data(),
                          static_cast<int>(n));
        t_deliveryReceiveUs = 0;
      }
      if (n == 0 || !count) continue;
      int64_t now = getTimeUS();
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_firstReceiveUs == 0) m_firstReceiveUs = now;
      m_count += n;
      m_lastReceiveUs = now;
    }
  }
}

void UdpEndpoint::ReportThread() {
  m_reporterId.store(std::this_thread::get_id());
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lastReceiveUs = getTimeUS();
  }
  while (Nap(kReportMs)) {
    int64_t count;
    int64_t last;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_firstReceiveUs == 0 || m_count == 0) continue;
      count = m_count;
      last = m_lastReceiveUs;
      m_count = 0;
      m_reporting = true;
    }
    if (m_params.callback != nullptr) {
      m_params.callback(m_params.owner, m_handle, kTSUCEventCount, &last,
                        static_cast<int>(static_cast<uint32_t>(count)));
    }
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_reporting = false;
    }
    m_reportDone.notify_all();
  }
}

}  // namespace ts
