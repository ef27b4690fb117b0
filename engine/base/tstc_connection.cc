#include "engine/base/tstc_connection.h"

#include <poll.h>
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

TcpSocketRef::TcpSocketRef(int fd) : fd_(fd) { wake_.Open(); }

TcpSocketRef::~TcpSocketRef() {
  if (fd_ >= 0) {
    // Linger 0 (TcpSocket): the peer sees a reset, as a close should give.
    TSPrint("tcpClose: %d\n", fd_);
    close(fd_);
  }
}

void TcpSocketRef::Retire() {
  if (!retired_.exchange(true)) wake_.Notify();
}

TcpConnection::TcpConnection(TSTCHandle handle, const TSTCConnectParams& params)
    : handle_(handle), params_(params) {
  if (params_.stopWait <= 0) params_.stopWait = 5;
  if (params_.bufferSize <= 0) params_.bufferSize = 1024;
  activity_us_.store(getTimeUS());
}

TcpConnection::~TcpConnection() = default;

bool TcpConnection::Prepare() {
  try {
    // Not zeroed: only what passes through the buffers becomes resident.
    MutexLock lock(&send_mutex_);  // no other thread yet: for the analysis
    frame_.resize(static_cast<size_t>(params_.bufferSize));
    receive_buffer_.resize(static_cast<size_t>(params_.bufferSize));
  } catch (const std::bad_alloc&) {
    return false;
  }
  const bool woken = wake_.Open();
  return request_.Open() && woken;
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
  if (!Launch(&connect_marker_, &TcpConnection::ConnectThread)) return false;
  return params_.quiet != 1 || Launch(&watchdog_marker_, &TcpConnection::WatchdogThread);
}

void TcpConnection::Touch() { activity_us_.store(getTimeUS()); }

bool TcpConnection::Nap(int ms) {
  wake_.Nap(ms);
  return running_.load();
}

void TcpConnection::Request(int value) {
  reconnect_request_.store(value);
  if (value != 0) request_.Notify();
}

void TcpConnection::AwaitRequest(int ms) {
  pollfd p[2] = {{wake_.fd(), POLLIN, 0}, {request_.fd(), POLLIN, 0}};
  if (poll(p, 2, ms) > 0 && (p[1].revents & POLLIN) != 0) request_.Drain();
}

TcpConnection::SocketPtr TcpConnection::CurrentSocket() {
  MutexLock lock(&socket_mutex_);
  return socket_;
}

void TcpConnection::ReadHeldLocked(const SocketPtr& sock) {
  if (!sock) return;
  TcpPeerView peer = TcpPeer(sock->fd());
  if (peer.minRttUs > 0 && (min_rtt_us_ == 0 || peer.minRttUs < min_rtt_us_)) {
    min_rtt_us_ = peer.minRttUs;
  }
  // SACKed segments can be forgotten (a retransmission time-out, a peer
  // that reneges): what the peer held once stays counted.
  if (peer.acked >= 0) held_current_ = std::max(held_current_, peer.acked + peer.sacked);
}

void TcpConnection::SettleHeldLocked(const SocketPtr& old) {
  if (!old) return;
  ReadHeldLocked(old);
  held_settled_ += held_current_;
  held_current_ = 0;
}

TcpConnection::PeerHeld TcpConnection::ReadPeerHeld() {
  PeerHeld held;
  if (!TcpAckedCountAvailable()) return held;
  MutexLock lock(&socket_mutex_);
  ReadHeldLocked(socket_);
  held.bytes = held_settled_ + held_current_;
  held.minRttUs = min_rtt_us_;
  return held;
}

int64_t TcpConnection::TakeArrived() {
  SocketPtr sock = CurrentSocket();
  MutexLock lock(&read_mutex_);
  int queued = 0;
  if (!sock || ioctl(sock->fd(), FIONREAD, &queued) != 0 || queued < 0) queued = 0;
  // Bytes counted as queued last time are read since (in received_) or
  // went with a closed socket unread; either way they are not counted
  // again, and in the second case no other bytes stand in for them.
  int64_t counted = queued_counted_;
  if (queued_socket_.lock() != sock) counted = std::min(counted, read_from_queued_);
  int64_t n = received_.exchange(0) + queued - counted;
  queued_counted_ = queued;
  queued_socket_ = sock;
  read_from_queued_ = 0;
  return n;
}

void TcpConnection::CloseSocket() {
  SocketPtr old;
  {
    MutexLock lock(&socket_mutex_);
    SettleHeldLocked(socket_);
    old.swap(socket_);
  }
  // Wakes a receive or send blocked on it; the descriptor is closed when
  // the last of them lets go.
  if (old) old->Retire();
}

void TcpConnection::CloseSocketIf(const SocketPtr& sock) {
  {
    MutexLock lock(&socket_mutex_);
    if (socket_ != sock) return;
    SettleHeldLocked(socket_);
    socket_.reset();
  }
  sock->Retire();
}

void TcpConnection::Deliver(int event, const void* data, int length) {
  if (params_.callback != nullptr) params_.callback(params_.owner, handle_, event, data, length);
}

bool TcpConnection::ConnectAttempt() {
  Touch();
  CloseSocket();
  int fd = TcpSocket(params_.receiveSocketBuffer);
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
  if (ConnectWithLimit(fd, params_.serverAddress, params_.port, params_.connectLimit, wake_.fd()) !=
      kConnected) {
    TSPrint("tcpConnect fail\n");
    return false;
  }
  // Without its receive thread the connection would never be read: the
  // attempt fails, and the next one tries to start the thread again.
  if (!receive_started_.exchange(true) &&
      !Launch(&receive_marker_, &TcpConnection::ReceiveThread)) {
    receive_started_.store(false);
    return false;
  }
  MutexLock send_lock(&send_mutex_);
  FirstMessagePtr first;
  {
    MutexLock lock(&socket_mutex_);
    if (stopped_.load()) return false;
    SettleHeldLocked(socket_);
    socket_ = sock;
    first = first_message_;
  }
  if (first && !first->empty()) SendLocked(sock, first->data(), static_cast<int>(first->size()));
  return true;
}

bool TcpConnection::ConnectOnce() {
  bool ok;
  {
    MutexLock lock(&connect_mutex_);
    ok = ConnectAttempt();
  }
  uint8_t result = ok ? 1 : 0;
  Deliver(kTSTCEventConnect, &result, 0);
  return ok;
}

int TcpConnection::Connect(const TSTCConnectParams* params) {
  if (stopped_.load()) return -1;
  if (params != nullptr) {
    // Only where to connect can change; the framing, buffers and callback
    // are read by running threads and stay as created.
    MutexLock lock(&connect_mutex_);
    memcpy(params_.serverAddress, params->serverAddress, sizeof(params_.serverAddress));
    params_.serverAddress[sizeof(params_.serverAddress) - 1] = '\0';
    params_.port = params->port;
    params_.connectLimit = params->connectLimit;
  }
  running_.store(true);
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
  MutexLock lock(&socket_mutex_);
  first_message_ = std::move(message);
  return 0;
}

int TcpConnection::SendLocked(const SocketPtr& sock, const uint8_t* data, int length) {
  int64_t n;
  if (params_.sendFraming == kTSTCFramed) {
    size_t total = static_cast<size_t>(length) + 4;
    if (total > frame_.size()) {
      TSPrint("message too long for the frame buffer: %d\n", length);
      return -1;
    }
    // Prefix and body leave from one buffer in one stream. The bytes past
    // the message never leave, so the clear size needs no zeroing here.
    coding::PutU32BE(frame_.data(), static_cast<uint32_t>(length));
    if (length > 0) memcpy(frame_.data() + 4, data, static_cast<size_t>(length));
    n = SendAll(sock->fd(), frame_.data(), total, params_.sendLimit, sock->wakeFd());
  } else if (params_.sendFraming == kTSTCRaw) {
    n = send(sock->fd(), data, static_cast<size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT);
  } else {
    return -1;
  }
  if (n > 0) {
    sent_.fetch_add(n);
    Touch();
  }
  return static_cast<int>(n);
}

int TcpConnection::Send(const void* data, int length) {
  if (length < 0 || (data == nullptr && length > 0)) return -1;
  MutexLock lock(&send_mutex_);
  SocketPtr sock = CurrentSocket();
  if (!sock) return -1;
  return SendLocked(sock, static_cast<const uint8_t*>(data), length);
}

void TcpConnection::RequestReconnect(int value) {
  Request(value);
  Touch();
}

void TcpConnection::Stop() {
  running_.store(false);
  if (!stopped_.exchange(true)) wake_.Notify();
  CloseSocket();
  auto ended = [this](const std::atomic<int>& marker) {
    return marker.load() == -1 || (tl_connection == this && tl_marker == &marker);
  };
  auto all_ended = [&] {
    return ended(connect_marker_) && ended(receive_marker_) && ended(watchdog_marker_);
  };
  // The threads were all woken above and end within microseconds; looking
  // every millisecond (within the same stop-wait bound) keeps a test with
  // many connections from spending 10 ms on each at its end.
  for (int i = 0; i < params_.stopWait * 1000; ++i) {
    if (all_ended()) return;
    TSSleep(1);
  }
  // A thread is still inside the owner's callback. Returning now would let
  // the owner free what that callback is about to touch, so the wait goes
  // on until the callback returns: every wait of the thread has already
  // been woken, so it ends right after.
  TSPrint("TSTCStop: threads still running after %d s, waiting for them\n", params_.stopWait);
  while (!all_ended()) TSSleep(10);
  TSPrint("TSTCStop: threads ended\n");
}

void TcpConnection::ConnectThread() {
  while (running_.load()) {
    if (reconnect_request_.load() != 0) {
      CloseSocket();
      if (!ConnectOnce()) CloseSocket();
      reconnect_request_.store(0);
    }
    // A request wakes the thread at once; the 100 ms are only the longest
    // it sleeps without one.
    AwaitRequest(100);
  }
}

void TcpConnection::WatchdogThread() {
  while (running_.load()) {
    int64_t now = getTimeUS();
    if (auto_reconnect_.load() && now - activity_us_.load() >= kInactivityUs) {
      Request(1);
      activity_us_.store(now);
    }
    Nap(100);
  }
}

void TcpConnection::ReceiveThread() {
  // The pause after every read is 5 us, not the 55 us that the default
  // timer slack makes of it: at loopback speeds the longer pause lets the
  // receive window fill and holds the sender back.
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  const bool framed = params_.receiveFraming == kTSTCFramed;
  const bool raw = params_.receiveFraming == kTSTCRaw;
  const bool deliver = params_.quiet == 0;
  ByteBuffer buffer = std::move(receive_buffer_);
  // Data that is only counted is consumed in the kernel (TCP discards it
  // for MSG_TRUNC): the count is the same, but nothing is copied, and the
  // buffer never becomes resident.
  const int receive_flags = MSG_DONTWAIT | (deliver ? 0 : MSG_TRUNC);
  while (running_.load()) {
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
        MutexLock lock(&read_mutex_);
        n = static_cast<int>(recv(sock->fd(), buffer.data(), buffer.size(), receive_flags));
        if (n > 0) {
          received_.fetch_add(n);
          if (queued_socket_.lock() == sock) read_from_queued_ += n;
        }
        if (n < 0) error = errno;
      }
      if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK || error == EINTR)) continue;
    }
    if (n > 0) {
      if (framed) received_.fetch_add(n);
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
