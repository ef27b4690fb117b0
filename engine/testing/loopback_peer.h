// Test helper: a scripted TCP peer on 127.0.0.1 with an ephemeral port. The
// test thread accepts and talks on the raw descriptors itself, so each test
// states exactly what its peer does.
#ifndef VARNO_ENGINE_TESTING_LOOPBACK_PEER_H_
#define VARNO_ENGINE_TESTING_LOOPBACK_PEER_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace varno_testing {

class LoopbackListener {
 public:
  LoopbackListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in in;
    memset(&in, 0, sizeof(in));
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 on loopback: a failure is the machine's, shown and not hidden.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&in), sizeof(in)) != 0)
      perror("LoopbackListener bind");
    listen(fd_, 64);
    socklen_t len = sizeof(in);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&in), &len);
    port_ = ntohs(in.sin_port);
  }
  ~LoopbackListener() { Close(); }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int port() const { return port_; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  // A new connection's descriptor, or -1 after `timeout_ms`.
  int Accept(int timeout_ms) {
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return -1;
    return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Reads exactly `n` bytes within `timeout_ms` overall; false otherwise.
inline bool ReadExactly(int fd, void* out, size_t n, int timeout_ms) {
  auto* p = static_cast<uint8_t*>(out);
  size_t got = 0;
  while (got < n) {
    pollfd pfd = {fd, POLLIN, 0};
    if (poll(&pfd, 1, timeout_ms) <= 0) return false;
    ssize_t r = recv(fd, p + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// One length-prefixed frame body; false on timeout or close.
inline bool ReadFrame(int fd, std::vector<uint8_t>* body, int timeout_ms) {
  uint8_t prefix[4];
  if (!ReadExactly(fd, prefix, 4, timeout_ms)) return false;
  uint32_t length = (uint32_t{prefix[0]} << 24) | (uint32_t{prefix[1]} << 16) |
                    (uint32_t{prefix[2]} << 8) | prefix[3];
  body->assign(length, 0);
  return length == 0 || ReadExactly(fd, body->data(), length, timeout_ms);
}

// How a connection ended, seen from the peer's side.
enum class PeerEnd { kReset, kEndOfStream, kStillOpen, kOtherError };

// Reads (and discards) whatever arrives until the connection ends or
// `timeout_ms` pass without anything arriving.
inline PeerEnd WaitForEnd(int fd, int timeout_ms) {
  for (;;) {
    pollfd pfd = {fd, POLLIN, 0};
    if (poll(&pfd, 1, timeout_ms) <= 0) return PeerEnd::kStillOpen;
    uint8_t scratch[4096];
    ssize_t r = recv(fd, scratch, sizeof(scratch), MSG_DONTWAIT);
    if (r == 0) return PeerEnd::kEndOfStream;
    if (r < 0 && errno != EAGAIN && errno != EINTR) {
      return errno == ECONNRESET ? PeerEnd::kReset : PeerEnd::kOtherError;
    }
  }
}

inline const char* PeerEndName(PeerEnd e) {
  switch (e) {
    case PeerEnd::kReset: return "reset";
    case PeerEnd::kEndOfStream: return "end of stream";
    case PeerEnd::kStillOpen: return "still open";
    default: return "another error";
  }
}

inline bool WriteAll(int fd, const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

inline std::vector<uint8_t> Frame(const std::string& body, uint32_t announced) {
  std::vector<uint8_t> out = {
      static_cast<uint8_t>(announced >> 24), static_cast<uint8_t>(announced >> 16),
      static_cast<uint8_t>(announced >> 8), static_cast<uint8_t>(announced)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}
inline std::vector<uint8_t> Frame(const std::string& body) {
  return Frame(body, static_cast<uint32_t>(body.size()));
}

// The peer's UDP port: takes the test's datagrams (bound to 127.0.0.1, more
// specific than the engine's own 0.0.0.0 socket on the same port number,
// which would otherwise receive its own datagrams as download data).
class UdpSink {
 public:
  explicit UdpSink(int port) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in in;
    memset(&in, 0, sizeof(in));
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in.sin_port = htons(static_cast<uint16_t>(port));
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&in), sizeof(in)) == 0;
  }
  ~UdpSink() { close(fd_); }
  UdpSink(const UdpSink&) = delete;
  UdpSink& operator=(const UdpSink&) = delete;
  bool bound() const { return bound_; }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// The next datagram on the UDP socket `fd` within `timeout_ms`; empty when
// none came.
inline std::vector<uint8_t> ReceiveDatagram(int fd, int timeout_ms) {
  pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return {};
  std::vector<uint8_t> buffer(70000);
  ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
  buffer.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return buffer;
}

}  // namespace varno_testing

#endif  // VARNO_ENGINE_TESTING_LOOPBACK_PEER_H_
