#include "engine/base/tstc_connection.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>

#include "engine/base/coding.h"
#include "engine/base/socket_util.h"
#include "engine/base/tcp_acked.h"
#include "engine/base/ts_clock.h"
#include "logging/ts_print.h"

namespace ts {
namespace {

// Silence after which the watchdog of a quiet object asks for a reconnect.
constexpr int64_t kInactivityUs = 5000000;

// The object and marker of the object thread running on this thread, so
// that a Stop called from a callback does not wait for its own thread.
thread_local const TcpConnection* tl_connection = nullptr;
thread_local const std::atomic<int>* tl_marker = nullptr;

}  // namespace

TcpSocketRef::TcpSocketRef(int fd) : m_fd(fd), m_wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TcpSocketRef::~TcpSocketRef() {
  if (m_fd >= 0) {
    // Linger 0 (TcpSocket): the peer sees a reset, as a close should give.
    TSPrint("tcpClose: %d\n", m_fd);
    close(m_fd);
  }
  if (m_wakeFd >= 0) close(m_wakeFd);
}

void TcpSocketRef::Retire() {
  if (m_retired.exchange(true) || m_wakeFd < 0) return;
  uint64_t one = 1;
  ssize_t ignored = write(m_wakeFd, &one, sizeof(one));
  (void)ignored;
}

TcpConnection::TcpConnection(TSTCHandle handle, const TSTCConnectParams& params)
    : m_handle(handle), m_params(params) {
  if (m_params.stopWait <= 0) m_params.stopWait = 5;
  if (m_params.bufferSize <= 0) m_params.bufferSize = 1024;
  m_activityUs.store(getTimeUS());
}

TcpConnection::~TcpConnection() {
  if (m_wakeFd >= 0) close(m_wakeFd);
}

bool TcpConnection::Prepare() {
  try {
    // Not zeroed: only what passes through the buffers becomes resident.
    m_frame.resize(static_cast<size_t>(m_params.bufferSize));
    m_receiveBuffer.resize(static_cast<size_t>(m_params.bufferSize));
  } catch (const std::bad_alloc&) {
    return false;
  }
  m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return m_wakeFd >= 0;
}

bool TcpConnection::Launch(std::atomic<int>* marker, void (TcpConnection::*body)()) {
  marker->store(1);
  try {
    std::thread([self = shared_from_this(), marker, body] {
      tl_connection = self.get();
      tl_marker = marker;
      (self.get()->*body)();
      marker->store(-1);
    }).detach();
    return true;
  } catch (const std::system_error& e) {
    TSPrint("pthread_create fail[%d]\n", e.code().value());
  } catch (const std::bad_alloc&) {
    TSPrint("pthread_create fail[%d]\n", ENOMEM);
  }
  marker->store(-1);
  return false;
}

bool TcpConnection::StartThreads() {
  if (!Launch(&m_connectMarker, &TcpConnection::ConnectThread)) return false;
  return m_params.quiet != 1 || Launch(&m_watchdogMarker, &TcpConnection::WatchdogThread);
}

void TcpConnection::Touch() { m_activityUs.store(getTimeUS()); }

bool TcpConnection::Nap(int ms) {
  pollfd p = {m_wakeFd, POLLIN, 0};
  poll(&p, 1, ms);
  return m_running.load();
}

TcpConnection::SocketPtr TcpConnection::CurrentSocket() {
  std::lock_guard<std::mutex> lock(m_socketMutex);
  return m_socket;
}

void TcpConnection::SettleAckedLocked(const SocketPtr& old) {
  if (!old) return;
  int64_t acked = TcpBytesAcked(old->fd());
  if (acked > m_ackedTaken) m_ackedPending += acked - m_ackedTaken;
  m_ackedTaken = 0;
}

int64_t TcpConnection::TakeAcked() {
  std::lock_guard<std::mutex> lock(m_socketMutex);
  int64_t n = m_ackedPending;
  m_ackedPending = 0;
  if (m_socket) {
    int64_t acked = TcpBytesAcked(m_socket->fd());
    if (acked > m_ackedTaken) {
      n += acked - m_ackedTaken;
      m_ackedTaken = acked;
    }
  }
  return n;
}

int64_t TcpConnection::TakeArrived() {
  SocketPtr sock = CurrentSocket();
  std::lock_guard<std::mutex> lock(m_readMutex);
  int queued = 0;
  if (!sock || ioctl(sock->fd(), FIONREAD, &queued) != 0 || queued < 0) queued = 0;
  // Bytes counted as queued last time are read since (in m_received) or
  // went with a closed socket unread; either way they are not counted
  // again, and in the second case no other bytes stand in for them.
  int64_t counted = m_queuedCounted;
  if (m_queuedSocket.lock() != sock) counted = std::min(counted, m_readFromQueued);
  int64_t n = m_received.exchange(0) + queued - counted;
  m_queuedCounted = queued;
  m_queuedSocket = sock;
  m_readFromQueued = 0;
  return n;
}

void TcpConnection::CloseSocket() {
  SocketPtr old;
  {
    std::lock_guard<std::mutex> lock(m_socketMutex);
    SettleAckedLocked(m_socket);
    old.swap(m_socket);
  }
  // Wakes a receive or send blocked on it; the descriptor is closed when
  // the last of them lets go.
  if (old) old->Retire();
}

void TcpConnection::CloseSocketIf(const SocketPtr& sock) {
  {
    std::lock_guard<std::mutex> lock(m_socketMutex);
    if (m_socket != sock) return;
    SettleAckedLocked(m_socket);
    m_socket.reset();
  }
  sock->Retire();
}

void TcpConnection::Deliver(int event, const void* data, int length) {
  if (m_params.callback != nullptr)
    m_params.callback(m_params.owner, m_handle, event, data, length);
}

bool TcpConnection::ConnectAttempt() {
  Touch();
  CloseSocket();
  int fd = TcpSocket(m_params.receiveSocketBuffer);
  if (fd < 0) {
    TSPrint("tcpInitClient fail\n");
    return false;
  }
  SocketPtr sock;
  try {
    sock = std::make_shared<TcpSocketRef>(fd);
  } catch (const std::bad_alloc&) {
    close(fd);
    TSPrint("tcpInitClient fail\n");
    return false;
  }
  if (!sock->ok()) {
    TSPrint("tcpInitClient fail\n");
    return false;
  }
  if (ConnectWithLimit(fd, m_params.serverAddress, m_params.port, m_params.connectLimit,
                       m_wakeFd) != kConnected) {
    TSPrint("tcpConnect fail\n");
    return false;
  }
  // Without its receive thread the connection would never be read: the
  // attempt fails, and the next one tries to start the thread again.
  if (!m_receiveStarted.exchange(true) &&
      !Launch(&m_receiveMarker, &TcpConnection::ReceiveThread)) {
    m_receiveStarted.store(false);
    return false;
  }
  std::lock_guard<std::mutex> send_lock(m_sendMutex);
  FirstMessagePtr first;
  {
    std::lock_guard<std::mutex> lock(m_socketMutex);
    if (m_stopped.load()) return false;
    SettleAckedLocked(m_socket);
    m_socket = sock;
    first = m_firstMessage;
  }
  if (first && !first->empty()) SendLocked(sock, first->data(), static_cast<int>(first->size()));
  return true;
}

bool TcpConnection::ConnectOnce() {
  bool ok;
  {
    std::lock_guard<std::mutex> lock(m_connectMutex);
    ok = ConnectAttempt();
  }
  uint8_t result = ok ? 1 : 0;
  Deliver(kTSTCEventConnect, &result, 0);
  return ok;
}

int TcpConnection::Connect(const TSTCConnectParams* params) {
  if (m_stopped.load()) return -1;
  if (params != nullptr) {
    // Only where to connect can change; the framing, buffers and callback
    // are read by running threads and stay as created.
    std::lock_guard<std::mutex> lock(m_connectMutex);
    memcpy(m_params.serverAddress, params->serverAddress, sizeof(m_params.serverAddress));
    m_params.serverAddress[sizeof(m_params.serverAddress) - 1] = '\0';
    m_params.port = params->port;
    m_params.connectLimit = params->connectLimit;
  }
  m_running.store(true);
  Touch();
  if (!ConnectOnce()) {
    TSPrint("TSConnServer fail\n");
    return -1;
  }
  return 0;
}

int TcpConnection::SetFirstMessage(const void* data, int length) {
  if (length < 0 || static_cast<size_t>(length) > kTSTCFirstMessageMax ||
      (data == nullptr && length > 0)) {
    TSPrint("first message too long: %d\n", length);
    return -1;
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
  FirstMessagePtr message;
  try {
    message = std::make_shared<const std::vector<uint8_t>>(bytes, bytes + length);
  } catch (const std::bad_alloc&) {
    TSPrint("first message: no memory\n");
    return -4;
  }
  std::lock_guard<std::mutex> lock(m_socketMutex);
  m_firstMessage = std::move(message);
  return 0;
}

int TcpConnection::SendLocked(const SocketPtr& sock, const uint8_t* data, int length) {
  int64_t n;
  if (m_params.sendFraming == kTSTCFramed) {
    size_t total = static_cast<size_t>(length) + 4;
    if (total > m_frame.size()) {
      TSPrint("message too long for the frame buffer: %d\n", length);
      return -1;
    }
    // Prefix and body leave from one buffer in one stream. The bytes past
    // the message never leave, so the clear size needs no zeroing here.
    coding::PutU32BE(m_frame.data(), static_cast<uint32_t>(length));
    if (length > 0) memcpy(m_frame.data() + 4, data, static_cast<size_t>(length));
    n = SendAll(sock->fd(), m_frame.data(), total, m_params.sendLimit, sock->wakeFd());
  } else if (m_params.sendFraming == kTSTCRaw) {
    n = send(sock->fd(), data, static_cast<size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT);
  } else {
    return -1;
  }
  if (n > 0) {
    m_sent.fetch_add(n);
    Touch();
  }
  return static_cast<int>(n);
}

int TcpConnection::Send(const void* data, int length) {
  if (length < 0 || (data == nullptr && length > 0)) return -1;
  std::lock_guard<std::mutex> lock(m_sendMutex);
  SocketPtr sock = CurrentSocket();
  if (!sock) return -1;
  return SendLocked(sock, static_cast<const uint8_t*>(data), length);
}

void TcpConnection::RequestReconnect(int value) {
  m_reconnectRequest.store(value);
  Touch();
}

void TcpConnection::Stop() {
  m_running.store(false);
  if (!m_stopped.exchange(true)) {
    uint64_t one = 1;
    ssize_t ignored = write(m_wakeFd, &one, sizeof(one));
    (void)ignored;
  }
  CloseSocket();
  auto ended = [this](const std::atomic<int>& marker) {
    return marker.load() == -1 || (tl_connection == this && tl_marker == &marker);
  };
  auto all_ended = [&] {
    return ended(m_connectMarker) && ended(m_receiveMarker) && ended(m_watchdogMarker);
  };
  for (int i = 0; i < m_params.stopWait * 100; ++i) {
    if (all_ended()) return;
    TSSleep(10);
  }
  // A thread is still inside the owner's callback. Returning now would let
  // the owner free what that callback is about to touch, so the wait goes
  // on until the callback returns: every wait of the thread has already
  // been woken, so it ends right after.
  TSPrint("TSTCStop: threads still running after %d s, waiting for them\n", m_params.stopWait);
  while (!all_ended()) TSSleep(10);
  TSPrint("TSTCStop: threads ended\n");
}

void TcpConnection::ConnectThread() {
  while (m_running.load()) {
    if (m_reconnectRequest.load() != 0) {
      CloseSocket();
      if (!ConnectOnce()) CloseSocket();
      m_reconnectRequest.store(0);
    }
    Nap(100);
  }
}

void TcpConnection::WatchdogThread() {
  while (m_running.load()) {
    int64_t now = getTimeUS();
    if (m_autoReconnect.load() && now - m_activityUs.load() >= kInactivityUs) {
      m_reconnectRequest.store(1);
      m_activityUs.store(now);
    }
    Nap(100);
  }
}

void TcpConnection::ReceiveThread() {
  // The pause after every read is 5 us, not the 55 us that the default
  // timer slack makes of it: at loopback speeds the longer pause lets the
  // receive window fill and holds the sender back.
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  const bool framed = m_params.receiveFraming == kTSTCFramed;
  const bool raw = m_params.receiveFraming == kTSTCRaw;
  const bool deliver = m_params.quiet == 0;
  ByteBuffer buffer = std::move(m_receiveBuffer);
  while (m_running.load()) {
    SocketPtr sock = CurrentSocket();
    if (!sock) {
      Nap(1);
      continue;
    }
    if (!framed && !raw) {
      Nap(200);
      continue;
    }
    int n;
    uint32_t announced = 1;
    FrameEnd end = FrameEnd::kBody;
    if (framed) {
      const FrameReceipt receipt = ReceiveFrame(sock->fd(), &buffer, sock->wakeFd(), &announced);
      end = receipt.end;
      n = receipt.result;
    } else {
      int ready = WaitFd(sock->fd(), POLLIN, 200, sock->wakeFd());
      if (ready == kWaitCancelled) continue;  // retired: the next socket, or the end
      if (ready == kWaitTimeout) continue;
      int error = 0;
      {
        std::lock_guard<std::mutex> lock(m_readMutex);
        n = static_cast<int>(recv(sock->fd(), buffer.data(), buffer.size(), MSG_DONTWAIT));
        if (n > 0) {
          m_received.fetch_add(n);
          if (m_queuedSocket.lock() == sock) m_readFromQueued += n;
        }
        if (n < 0) error = errno;
      }
      if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK || error == EINTR)) continue;
    }
    if (n > 0) {
      if (framed) m_received.fetch_add(n);
      Touch();
      // A frame without a body (length 0 or top bit set) counts its 4
      // header bytes and delivers nothing.
      if (deliver && (!framed || FrameHasBody(announced))) {
        Deliver(kTSTCEventData, buffer.data(), n);
      }
      TSSleepUs(5);
      continue;
    }
    if (sock->retired()) continue;  // closed under the read: no pause
    if (end == FrameEnd::kTooLong || end == FrameEnd::kNoMemory) {
      // The body was not read, so every later "frame" would be cut from the
      // middle of this one: the connection is closed (the peer sees a
      // reset) and nothing more is read until a reconnect.
      TSPrint("frame length %u not read, connection dropped\n", announced);
      CloseSocketIf(sock);
      continue;
    }
    Nap(200);  // closed, an error or a reset: the reconnect brings a new socket
  }
  Deliver(kTSTCEventClosed, nullptr, 0);
}

}  // namespace ts
