/*
 * Looks for what would keep a test from starting and returns it as text, with an empty string
 * meaning go ahead. CheckBeforeTest picks the checks by the plan's kind: UDP and pulse tests first
 * ask whether the engine's socket would collide with the server's, then those and other
 * single-server tests try a TCP connection. Nothing is kept between calls.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tools/runner/engine_backend.h"

namespace runner {

std::string CheckReachable(const Endpoint& server, int timeout_ms) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(server.port));
  if (inet_pton(AF_INET, server.host.c_str(), &addr.sin_addr) != 1) {
    return "'" + server.host + "' is not an IPv4 address";
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + strerror(errno);
  std::string error;
  // The socket is non-blocking, so connect normally returns at once with EINPROGRESS and poll does
  // the waiting, which is how timeout_ms takes effect.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    if (errno != EINPROGRESS) {
      error = strerror(errno);
    } else {
      pollfd p{fd, POLLOUT, 0};
      int rc = poll(&p, 1, timeout_ms);
      // A refused connection wakes poll as well, so the outcome has to be read from SO_ERROR.
      int so_error = 0;
      socklen_t len = sizeof(so_error);
      if (rc == 0) {
        error = "no answer within " + std::to_string(timeout_ms / 1000) + " s";
      } else if (rc < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) {
        error = strerror(errno);
      } else if (so_error != 0) {
        error = strerror(so_error);
      }
    }
  }
  close(fd);
  if (error.empty()) return "";
  return "cannot reach " + server.host + ":" + std::to_string(server.port) + ": " + error;
}

}  // namespace runner

namespace runner {

std::string UdpPortClash(const Endpoint& server) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(server.port));
  // No clash is claimed for a host that does not parse; CheckReachable reports it afterwards.
  if (inet_pton(AF_INET, server.host.c_str(), &to.sin_addr) != 1) return "";
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in from{};
  socklen_t len = sizeof(from);
  // Connecting a UDP socket sends nothing. It makes the kernel choose a route, and getsockname
  // then tells the local address chosen.
  const bool known = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0 &&
                     getsockname(fd, reinterpret_cast<sockaddr*>(&from), &len) == 0;
  close(fd);
  if (!known || from.sin_addr.s_addr != to.sin_addr.s_addr) return "";
  const std::string at = server.host + ":" + std::to_string(server.port);
  return "the server at " + at +
         " is on this machine's own address toward it, and the engine's UDP socket takes the "
         "server's port number there: both would share " +
         at +
         ". Start the server on another loopback address (varno-server -a 127.0.0.2) and "
         "measure --server 127.0.0.2:" +
         std::to_string(server.port);
}

std::string CheckBeforeTest(const TestPlan& plan) {
  if (plan.kind == Kind::kMulti) return "";
  if (plan.kind == Kind::kUdp || plan.kind == Kind::kPulse) {
    const std::string clash = UdpPortClash(plan.server);
    if (!clash.empty()) return clash;
  }
  return CheckReachable(plan.server, 3000);
}

}  // namespace runner
