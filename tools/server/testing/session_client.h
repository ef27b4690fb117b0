// Test helper: the client side of one varno-server session, written out by
// hand on raw sockets so that a test can also play a third party: the
// control connection from 127.0.0.1, UDP sockets on any loopback address,
// hellos and client datagrams with a client id of the test's choosing.
#ifndef VARNO_TOOLS_SERVER_TESTING_SESSION_CLIENT_H_
#define VARNO_TOOLS_SERVER_TESTING_SESSION_CLIENT_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/records/params.h"
#include "engine/records/qos_record.h"
#include "engine/records/wire.h"
#include "engine/testing/loopback_peer.h"

namespace varno_testing {

inline sockaddr_in Address(const std::string& ip, int port) {
  sockaddr_in in;
  memset(&in, 0, sizeof(in));
  in.sin_family = AF_INET;
  in.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &in.sin_addr);
  return in;
}

// A TCP connection from `local_ip` to the server; -1 on failure.
inline int Connect(const std::string& local_ip, const std::string& server_ip, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local = Address(local_ip, 0);
  sockaddr_in to = Address(server_ip, port);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// A UDP socket bound to `local_ip` and a free port.
inline int UdpSocket(const std::string& local_ip) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local = Address(local_ip, 0);
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline engine::TestParams Params(int protocal, int type, int pulse, int time_s, int packetsize,
                                 int64_t rate) {
  engine::TestParams p;
  p.protocal = protocal;
  p.type = type;
  p.pulse = static_cast<uint8_t>(pulse);
  p.time = p.time2 = time_s;
  p.nodataflowtimeout = 3;
  p.packetsize = packetsize;
  p.rate = rate;
  p.threadcount = 1;
  return p;
}

// `body` behind its length prefix.
inline std::vector<uint8_t> Framed(const std::vector<uint8_t>& body) {
  std::vector<uint8_t> frame(wire::kFramePrefixSize + body.size());
  wire::PutFrameLength(frame.data(), static_cast<uint32_t>(body.size()));
  std::copy(body.begin(), body.end(), frame.begin() + wire::kFramePrefixSize);
  return frame;
}

// The framed hello of a client.
inline std::vector<uint8_t> HelloFrame(uint32_t client_id, const engine::TestParams& p) {
  std::vector<uint8_t> body(wire::kHelloSize);
  wire::ClientPacketHeader h;
  h.clientId = client_id;
  h.type = wire::EPacket_ClientHello;
  h.length = static_cast<uint32_t>(body.size());
  wire::EncodeClientHeader(h, body.data());
  p.EncodeTo(body.data() + wire::kClientHeaderSize);
  return Framed(body);
}

inline bool SendHello(int fd, uint32_t client_id, const engine::TestParams& p) {
  std::vector<uint8_t> frame = HelloFrame(client_id, p);
  return varno_testing::WriteAll(fd, frame.data(), frame.size());
}

// A framed client message of `type` (its header only).
inline std::vector<uint8_t> ControlFrame(uint32_t client_id, uint32_t type, uint32_t index = 0) {
  std::vector<uint8_t> body(wire::kClientHeaderSize);
  wire::ClientPacketHeader h;
  h.clientId = client_id;
  h.type = type;
  h.index = index;
  wire::EncodeClientHeader(h, body.data());
  return Framed(body);
}

// The same on the control connection.
inline bool SendControl(int fd, uint32_t client_id, uint32_t type, uint32_t index = 0) {
  std::vector<uint8_t> frame = ControlFrame(client_id, type, index);
  return varno_testing::WriteAll(fd, frame.data(), frame.size());
}

// One client datagram of `size` bytes (at least a header) to the server.
inline void SendDatagram(int udp, const sockaddr_in& to, uint32_t client_id, uint32_t type,
                         uint32_t index, size_t size) {
  std::vector<uint8_t> d(std::max(size, wire::kClientHeaderSize), wire::kFiller);
  wire::ClientPacketHeader h;
  h.clientId = client_id;
  h.type = type;
  h.index = index;
  h.length = static_cast<uint32_t>(d.size());
  wire::EncodeClientHeader(h, d.data());
  sendto(udp, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
}

// Datagrams that arrive on `udp` within `timeout_ms` (waits the whole time).
inline int CountDatagrams(int udp, int timeout_ms) {
  int n = 0;
  std::vector<uint8_t> buffer(65536);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (auto now = std::chrono::steady_clock::now(); now < end;
       now = std::chrono::steady_clock::now()) {
    pollfd p = {udp, POLLIN, 0};
    int left =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count()) +
        1;
    if (poll(&p, 1, left) <= 0) continue;
    while (recv(udp, buffer.data(), buffer.size(), MSG_DONTWAIT) > 0) ++n;
  }
  return n;
}

// The next server packet on the control connection: its header and payload;
// false on timeout or close.
inline bool ReadServerPacket(int fd, wire::ServerPacketHeader* h, std::vector<uint8_t>* payload,
                             int timeout_ms) {
  std::vector<uint8_t> body;
  if (!varno_testing::ReadFrame(fd, &body, timeout_ms)) return false;
  if (!wire::DecodeServerHeader(body.data(), body.size(), h)) return false;
  payload->assign(body.begin() + static_cast<long>(wire::kServerHeaderSize), body.end());
  return true;
}

// Reads server packets until one with `command` (its payload in
// `payload`); false when the connection closes or `timeout_ms` (each)
// passes first.
inline bool AwaitServerPacket(int fd, uint32_t command, std::vector<uint8_t>* payload,
                              int timeout_ms) {
  wire::ServerPacketHeader h;
  while (ReadServerPacket(fd, &h, payload, timeout_ms))
    if (h.command == command) return true;
  return false;
}

// The summary record of a UDP or pulse session.
inline bool AwaitSummary(int fd, wire::QosRecord* r, int timeout_ms) {
  std::vector<uint8_t> payload;
  return AwaitServerPacket(fd, wire::EPacket_ServerSummary, &payload, timeout_ms) &&
         wire::DecodeQosRecord(payload.data(), payload.size(), r);
}

// Descriptors closed at the end of a test.
struct Fds {
  std::vector<int> fds;
  int Add(int fd) {
    fds.push_back(fd);
    return fd;
  }
  ~Fds() {
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
};

// The body of an HTTP GET of `path` from `ip`:`port`; empty on failure.
inline std::string HttpGet(const std::string& ip, int port, const std::string& path = "/metrics") {
  int fd = Connect(ip, ip, port);
  if (fd < 0) return "";
  std::string request = "GET " + path + " HTTP/1.0\r\nHost: " + ip + "\r\n\r\n";
  varno_testing::WriteAll(fd, request.data(), request.size());
  std::string response;
  char buffer[4096];
  while (true) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) break;
    ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    response.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  size_t body = response.find("\r\n\r\n");
  return body == std::string::npos ? "" : response.substr(body + 4);
}

// The value of one sample line ("name{labels} value") of a metrics text;
// -1 when it is not there.
inline long long MetricValue(const std::string& text, const std::string& sample) {
  size_t at = text.find("\n" + sample + " ");
  if (at == std::string::npos) return -1;
  return atoll(text.c_str() + at + sample.size() + 2);
}

// True when the server closes `fd` (or resets it) within `timeout_ms`.
inline bool ClosedByPeer(int fd, int timeout_ms) {
  char buffer[4096];
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
  }
  return false;
}

}  // namespace varno_testing

#endif  // VARNO_TOOLS_SERVER_TESTING_SESSION_CLIENT_H_
