#include "engine/base/socket_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "engine/base/coding.h"
#include "logging/ts_print.h"

// Older C library headers (the armhf and Android builds among them) lack
// the segmentation option; the kernel's numbers are fixed.
#ifndef SOL_UDP
#define SOL_UDP 17
#endif
#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace ts {
namespace {

// Reads the flags first so that the other status flags survive; if that read fails, the socket is
// left as it was.
void SetNonBlocking(int sock) {
  int flags = fcntl(sock, F_GETFL, 0);
  if (flags >= 0) fcntl(sock, F_SETFL, flags | O_NONBLOCK);
}

// Reading SO_ERROR also clears it, so a pending error is reported once and a second call returns
// 0.
int SocketError(int sock) {
  int error = 0;
  socklen_t len = sizeof(error);
  if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return errno;
  return error;
}

}  // namespace

int WaitFd(int fd, short events, int timeout_ms, int cancel_fd) {
  pollfd fds[2] = {{fd, events, 0}, {cancel_fd, POLLIN, 0}};
  // Without a cancel descriptor the second entry is not polled at all.
  nfds_t count = cancel_fd >= 0 ? 2 : 1;
  int rc = poll(fds, count, timeout_ms);
  // A signal counts as a timeout, so the loops in SendAll and RecvExact simply wait again.
  if (rc < 0) return errno == EINTR ? kWaitTimeout : kWaitError;
  if (rc == 0) return kWaitTimeout;
  // Checked before `fd`, so a cancel wins when both are ready. A hang-up or error on the cancel
  // descriptor counts as a cancel too.
  if (count == 2 && fds[1].revents != 0) return kWaitCancelled;
  return kWaitReady;
}

// The socket only serves as a handle for the ioctl. The 64-bit result keeps -1 apart from an
// address with all 32 bits set.
int64_t InterfaceAddress(const char* name) {
  int sock = socket(AF_INET, SOCK_DGRAM, 0);
  if (sock < 0) return -1;
  ifreq request;
  memset(&request, 0, sizeof(request));
  // The zeroed struct and the IFNAMSIZ - 1 limit keep the name terminated; a longer name is cut.
  strncpy(request.ifr_name, name, IFNAMSIZ - 1);
  uint32_t address = 0;
  if (ioctl(sock, SIOCGIFADDR, &request) == 0) {
    sockaddr_in in;
    memcpy(&in, &request.ifr_addr, sizeof(in));
    address = in.sin_addr.s_addr;
  }
  close(sock);
  return address;
}

std::string LocalAddressText() {
  char text[INET_ADDRSTRLEN] = "0.0.0.0";
  for (const char* name : {"wlan0", "rmnet_data0"}) {
    int64_t address = InterfaceAddress(name);
    in_addr in;
    // A failed lookup (-1) is treated like an interface without an address, so the loop moves on
    // to the next name.
    in.s_addr = address < 0 ? 0 : static_cast<uint32_t>(address);
    inet_ntop(AF_INET, &in, text, sizeof(text));
    if (strcmp(text, "0.0.0.0") != 0) break;
  }
  return text;
}

// Failures to set a size are ignored and the result is 0 regardless; the log shows what took
// effect. Linux doubles a requested size for its own bookkeeping, so 65536 usually logs as 131072.
int SetBuffers(int sock, int send_size, int recv_size) {
  int value = 0;
  socklen_t len = sizeof(value);
  if (send_size > 0) setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &send_size, sizeof(send_size));
  if (recv_size > 0) setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &recv_size, sizeof(recv_size));
  int rcv = 0, snd = 0;
  len = sizeof(value);
  getsockopt(sock, SOL_SOCKET, SO_RCVBUF, &rcv, &len);
  len = sizeof(value);
  getsockopt(sock, SOL_SOCKET, SO_SNDBUF, &snd, &len);
  TSPrint("rcvSize: %d, sndSize:%d\n", rcv, snd);
  return 0;
}

int UdpSocket(int send_size, int recv_size) {
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return -1;
  SetNonBlocking(sock);
  int one = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  SetBuffers(sock, send_size, recv_size);
  return sock;
}

int TcpSocket(int recv_size) {
  int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    TSPrint("socket fail\n");
    return -1;
  }
  // Sizes are set before connecting because TCP agrees on its window scale during the handshake.
  SetBuffers(sock, kTcpSendBuffer, recv_size > 0 ? recv_size : 65536);
  int one = 1;
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  // Linger on with zero seconds: close() drops unsent data and sends a reset instead of a normal
  // shutdown.
  linger lg = {1, 0};
  setsockopt(sock, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
  int zero = 0;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &zero, sizeof(zero));
  return sock;
}

// After -1 the descriptor is already closed, so the caller must not close it again. Port 0 lets
// the kernel choose one.
int BindAny(int sock, int port) {
  sockaddr_in in;
  memset(&in, 0, sizeof(in));
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_ANY);
  in.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(sock, reinterpret_cast<sockaddr*>(&in), sizeof(in)) != 0) {
    close(sock);
    return -1;
  }
  return 0;
}

// Leaves the socket open on failure, for the caller to close. Arguments are checked before the
// socket is touched, and ports up to 999 are refused.
int ConnectWithLimit(int sock, const char* address, int port, int limit_s, int cancel_fd) {
  if (address == nullptr || address[0] == '\0' || port <= 999) {
    TSPrint("strip null\n");
    return kConnectFailed;
  }
  if (sock < 0) {
    TSPrint("socket < 0\n");
    return kConnectFailed;
  }
  sockaddr_in in;
  memset(&in, 0, sizeof(in));
  in.sin_family = AF_INET;
  in.sin_port = htons(static_cast<uint16_t>(port));
  if (port > 65535 || inet_pton(AF_INET, address, &in.sin_addr) != 1) {
    TSPrint("strip null\n");
    return kConnectFailed;
  }
  // Must come before connect(): a blocking connect would ignore both the time limit and
  // `cancel_fd`.
  SetNonBlocking(sock);
  if (connect(sock, reinterpret_cast<sockaddr*>(&in), sizeof(in)) != 0) {
    int error = errno;
    if (error == ENETUNREACH) {
      TSPrint("ENETUNREACH \n");
      return kConnectFailed;
    }
    if (error == EADDRINUSE) {
      TSPrint("EADDRINUSE \n");
      return kConnectAddressInUse;
    }
    // Any other immediate failure (a refusal on loopback arrives here) is a
    // failure too: after it SO_ERROR reads 0 and the socket would look
    // connected.
    if (error != EINPROGRESS && error != EINTR && error != EAGAIN) {
      TSPrint("FD_ISSET readfds [%d]\n", error);
      return kConnectFailed;
    }
  }
  // Seconds become milliseconds, 3 giving 3000; a limit of 0 or less polls once without waiting.
  int rc = WaitFd(sock, POLLIN | POLLOUT, (limit_s > 0 ? limit_s : 0) * 1000, cancel_fd);
  if (rc == kWaitTimeout) {
    TSPrint("select 0\n");
    return kConnectFailed;
  }
  // Covers a poll error and a cancel, which the caller cannot tell apart.
  if (rc < 0) {
    TSPrint("select <0\n");
    return kConnectFailed;
  }
  // WaitFd does not say which event woke it, so a poll with no wait asks about writability alone.
  pollfd check = {sock, POLLOUT, 0};
  poll(&check, 1, 0);
  if ((check.revents & POLLOUT) == 0) {
    TSPrint("FD_ISSET writefds [%d]\n", rc);
    return kConnectFailed;
  }
  // A refused connection also turns writable, so writability proves nothing yet. SO_ERROR holds
  // the outcome of the handshake, and getpeername fails on a socket that is not connected.
  int error = SocketError(sock);
  sockaddr_in peer;
  socklen_t peer_len = sizeof(peer);
  if (error != 0 || getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
    TSPrint("FD_ISSET readfds [%d]\n", error);
    return kConnectFailed;
  }
  return kConnected;
}

int64_t SendAll(int sock, const void* data, size_t length, int limit_s, int cancel_fd) {
  if (sock == -1) return 0;
  const auto* bytes = static_cast<const uint8_t*>(data);
  int timeout_ms = limit_s > 0 ? limit_s * 1000 : 500;
  size_t sent = 0;
  // A message is offered before any wait: poll() calls a TCP socket
  // writable only while at most two thirds of its send buffer are in use,
  // but send() takes bytes until the buffer is full. Waiting first would
  // stop every message at that mark, and messages sent one after another
  // (the upload's) would never use the last third of a fixed send buffer:
  // a third less in flight on a long path. The wait comes once send() has
  // taken all it can.
  bool wait = false;
  while (sent < length) {
    if (wait) {
      int rc = WaitFd(sock, POLLOUT, timeout_ms, cancel_fd);
      if (rc == kWaitCancelled) return 0;
      if (rc < 0) return static_cast<int64_t>(sent);
      if (rc == kWaitTimeout) continue;
    } else if (cancel_fd >= 0 && WaitFd(cancel_fd, POLLIN, 0, -1) == kWaitReady) {
      return 0;  // cancelled already: not a byte more
    }
    ssize_t n = send(sock, bytes + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      wait = sent < length;  // a short send: the buffer is full
      continue;
    }
    // EINTR/EAGAIN mid-message: wait for writability again. Giving up here
    // would leave part of a frame on the wire and the peer out of step.
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
      wait = true;
      continue;
    }
    return 0;  // closed peer or a real error
  }
  return static_cast<int64_t>(sent);
}

int RecvExact(int sock, void* buffer, size_t n, size_t* count, int cancel_fd) {
  auto* bytes = static_cast<uint8_t*>(buffer);
  size_t got = 0;
  if (count != nullptr) *count = 0;
  while (got < n) {
    int rc = WaitFd(sock, POLLIN, 2000, cancel_fd);
    if (rc == kWaitCancelled) return kReceiveClosed;
    if (rc < 0) return kReceiveError;
    // Silence does not end the receive. Unless the socket reports a reset or lost connection, it
    // waits another two seconds, without an overall limit.
    if (rc == kWaitTimeout) {
      int error = SocketError(sock);
      if (error == ENOTCONN || error == ECONNRESET) {
        TSPrint("socket[%d] WSAENOTCONN or WSAECONNRESET\n", sock);
        return kReceiveReset;
      }
      continue;
    }
    // Asks for no more than is missing, so bytes of a following frame stay in the socket.
    ssize_t r = recv(sock, bytes + got, n - got, MSG_DONTWAIT);
    if (r == 0) return kReceiveClosed;
    if (r < 0) {
      int error = errno;
      if (error == EINTR || error == EAGAIN || error == EWOULDBLOCK) {
        // A spurious wake-up: wait again. Returning here would drop the
        // bytes already taken from the stream.
        continue;
      }
      TSPrint("Socket_ERROR [%d:%s]", error, strerror(error));
      return error == ECONNRESET || error == ENOTCONN ? kReceiveReset : kReceiveError;
    }
    got += static_cast<size_t>(r);
    if (count != nullptr) *count = got;
  }
  return static_cast<int>(n);
}

namespace {

// The end of a failed exact receive.
FrameReceipt Failed(int rc) {
  // RecvExact returns -3 only for a reset, so the number is unambiguous here; ReceiveFrame builds
  // the too-long receipt itself.
  switch (rc) {
    case kReceiveClosed: return {FrameEnd::kClosed, rc};
    case kReceiveReset: return {FrameEnd::kReset, rc};
    default: return {FrameEnd::kError, rc};
  }
}

}  // namespace

FrameReceipt ReceiveFrame(int sock, ByteBuffer* buffer, int cancel_fd, uint32_t* announced) {
  if (sock == -1) return {FrameEnd::kClosed, kReceiveClosed};
  uint8_t prefix[4];
  size_t count = 0;
  int rc = RecvExact(sock, prefix, sizeof(prefix), &count, cancel_fd);
  if (rc <= 0) return Failed(rc);
  uint32_t length = coding::GetU32BE(prefix);
  // Set before the length is judged, so the caller also sees the length of a refused frame. It is
  // not written when the prefix fails to arrive.
  if (announced != nullptr) *announced = length;
  // A length with the top bit set reads as negative: a frame without a
  // body, like an empty one. Only 2048001..0x7fffffff is refused.
  if (!FrameHasBody(length)) return {FrameEnd::kNoBody, rc};
  // Refused before any allocation: announcing 2048001 bytes does not grow the buffer.
  if (length > kMaxFrameLength) return {FrameEnd::kTooLong, kReceiveFrameTooLong};
  // The buffer grows but does not shrink: a 5-byte body in a 16-byte buffer leaves size() at 16.
  // Take the body length from the result, not from the buffer.
  if (buffer->size() < length) {
    try {
      buffer->resize(length);
    } catch (const std::bad_alloc&) {
      TSPrint("tcp_recv realloc fail\n");
      return {FrameEnd::kNoMemory, kReceiveNoMemory};
    }
  }
  rc = RecvExact(sock, buffer->data(), length, &count, cancel_fd);
  if (rc <= 0) return Failed(rc);
  return {FrameEnd::kBody, static_cast<int>(length)};
}

int RecvFrame(int sock, ByteBuffer* buffer, int cancel_fd, uint32_t* announced) {
  return ReceiveFrame(sock, buffer, cancel_fd, announced).result;
}

ssize_t SendDatagram(int sock, const sockaddr_in& destination, const void* data, size_t length) {
  return sendto(sock, data, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&destination),
                sizeof(destination));
}

int SegmentsFit(size_t length) {
  constexpr int kMaxSegments = 64;
  constexpr size_t kMaxBytes = 65000;
  if (length == 0 || length >= kMaxBytes) return 1;
  return static_cast<int>(std::min<size_t>(kMaxSegments, kMaxBytes / length));
}

int SendSegments(int sock, const sockaddr* destination, socklen_t destination_length,
                 const void* data, size_t length, int count) {
  iovec io = {const_cast<void*>(data), length * static_cast<size_t>(count)};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
  msghdr m{};
  m.msg_name = const_cast<sockaddr*>(destination);
  m.msg_namelen = destination != nullptr ? destination_length : 0;
  m.msg_iov = &io;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof(control);
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  const uint16_t segment = static_cast<uint16_t>(length);
  memcpy(CMSG_DATA(c), &segment, sizeof(segment));
  return sendmsg(sock, &m, MSG_NOSIGNAL) >= 0 ? count : -1;
}

bool SegmentsRefused(int error) {
  return error == EINVAL || error == EIO || error == EMSGSIZE || error == ENOPROTOOPT ||
         error == EOPNOTSUPP;
}

}  // namespace ts
