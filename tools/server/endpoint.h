// A socket address of either family, as the kernel gives it and takes it,
// and its host as a key: an IPv4 address and the same address mapped into
// IPv6 (a dual-stack socket's view of an IPv4 client) are the same host.
//
// Threads: a value type.
#ifndef VARNO_TOOLS_SERVER_ENDPOINT_H_
#define VARNO_TOOLS_SERVER_ENDPOINT_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

namespace server {

// 16 bytes of IPv6 (IPv4 as ::ffff:a.b.c.d).
struct HostKey {
  uint64_t hi = 0, lo = 0;
  bool operator==(const HostKey& o) const { return hi == o.hi && lo == o.lo; }
  bool operator!=(const HostKey& o) const { return !(*this == o); }
};

struct Endpoint {
  sockaddr_storage addr{};

  Endpoint() = default;
  Endpoint(const sockaddr_in& in) { memcpy(&addr, &in, sizeof(in)); }      // NOLINT: implicit
  Endpoint(const sockaddr_in6& in6) { memcpy(&addr, &in6, sizeof(in6)); }  // NOLINT: implicit

  // `ip` of either family with `port`; false when it is no address.
  static bool Parse(const std::string& ip, int port, Endpoint* out) {
    *out = Endpoint();
    sockaddr_in in{};
    sockaddr_in6 in6{};
    if (inet_pton(AF_INET, ip.c_str(), &in.sin_addr) == 1) {
      in.sin_family = AF_INET;
      in.sin_port = htons(static_cast<uint16_t>(port));
      *out = Endpoint(in);
      return true;
    }
    if (inet_pton(AF_INET6, ip.c_str(), &in6.sin6_addr) == 1) {
      in6.sin6_family = AF_INET6;
      in6.sin6_port = htons(static_cast<uint16_t>(port));
      *out = Endpoint(in6);
      return true;
    }
    return false;
  }

  int family() const { return addr.ss_family; }
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&addr); }
  sockaddr* sa() { return reinterpret_cast<sockaddr*>(&addr); }
  socklen_t len() const {
    return family() == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  }
  const sockaddr_in& v4() const { return reinterpret_cast<const sockaddr_in&>(addr); }
  const sockaddr_in6& v6() const { return reinterpret_cast<const sockaddr_in6&>(addr); }
  uint16_t port() const { return ntohs(family() == AF_INET6 ? v6().sin6_port : v4().sin_port); }

  HostKey Host() const {
    uint8_t b[16] = {};
    if (family() == AF_INET6) {
      memcpy(b, &v6().sin6_addr, 16);
    } else {
      b[10] = b[11] = 0xff;
      memcpy(b + 12, &v4().sin_addr, 4);
    }
    HostKey k;
    memcpy(&k.hi, b, 8);
    memcpy(&k.lo, b + 8, 8);
    return k;
  }
  // The host's bytes: 4 for IPv4 (mapped or not), else 16.
  std::string HostBytes() const {
    const HostKey k = Host();
    uint8_t b[16];
    memcpy(b, &k.hi, 8);
    memcpy(b + 8, &k.lo, 8);
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (memcmp(b, kMapped, 12) == 0) return std::string(reinterpret_cast<const char*>(b + 12), 4);
    return std::string(reinterpret_cast<const char*>(b), 16);
  }
  // "1.2.3.4:5", "[2001:db8::1]:5" (an IPv4-mapped one as IPv4).
  std::string Text() const {
    const std::string host = HostBytes();
    char text[INET6_ADDRSTRLEN] = "?";
    if (host.size() == 4) {
      inet_ntop(AF_INET, host.data(), text, sizeof(text));
      return std::string(text) + ":" + std::to_string(port());
    }
    inet_ntop(AF_INET6, host.data(), text, sizeof(text));
    return "[" + std::string(text) + "]:" + std::to_string(port());
  }
};

struct HostKeyHash {
  size_t operator()(const HostKey& k) const {
    return std::hash<uint64_t>()(k.hi * 0x9e3779b97f4a7c15ull ^ k.lo);
  }
};

}  // namespace server

#endif  // VARNO_TOOLS_SERVER_ENDPOINT_H_
