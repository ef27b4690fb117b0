/*
 * Answers HTTP connections with the text of a render function, from one thread around poll. Start
 * parses the address, opens the listener and launches Loop, which rebuilds its poll list each
 * round, lets Step advance every client and then accepts new ones. A client moves from reading its
 * request to sending its response, and is closed when Step returns false or its deadline passes.
 * The destructor wakes and joins the thread before it touches the sockets.
 */
#include "tools/server/metrics_endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/server/stats.h"

namespace server {
namespace {

// Reaching this size counts as a complete request. Reads take up to 2048 bytes, so the text can
// grow to 8191 + 2048 = 10239 at most.
constexpr size_t kMaxRequest = 8192;

}  // namespace

MetricsEndpoint::~MetricsEndpoint() {
  wake_.Notify();
  // Joined before the closes below, since the thread polls these descriptors and changes clients_
  // without a lock.
  if (thread_.joinable()) thread_.join();
  for (Client& c : clients_) close(c.fd);
  if (fd_ >= 0) close(fd_);
}

bool MetricsEndpoint::Start(const std::string& address, std::function<std::string()> render,
                            std::string* error) {
  render_ = std::move(render);
  size_t colon = address.rfind(':');
  const std::string host = colon == std::string::npos ? "127.0.0.1" : address.substr(0, colon);
  const std::string port = colon == std::string::npos ? address : address.substr(colon + 1);
  sockaddr_in in;
  memset(&in, 0, sizeof(in));
  in.sin_family = AF_INET;
  char* end = nullptr;
  const long number = strtol(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || number < 0 || number > 65535 ||
      inet_pton(AF_INET, host.c_str(), &in.sin_addr) != 1) {
    *error = "bad metrics address " + address + " (ADDR:PORT or PORT)";
    return false;
  }
  in.sin_port = htons(static_cast<uint16_t>(number));
  const bool woken = wake_.Open();
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int one = 1;
  if (fd_ >= 0) setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (!woken || fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&in), sizeof(in)) != 0 ||
      listen(fd_, 64) != 0) {
    *error = "cannot listen for metrics on " + address + ": " + strerror(errno);
    return false;
  }
  socklen_t len = sizeof(in);
  // With port 0 the kernel picks the number, so it is read back before printing; the flush gets
  // the line to a reader on a pipe at once.
  getsockname(fd_, reinterpret_cast<sockaddr*>(&in), &len);
  printf("metrics %s:%d\n", host.c_str(), ntohs(in.sin_port));
  fflush(stdout);
  thread_ = std::thread(&MetricsEndpoint::Loop, this);
  return true;
}

void MetricsEndpoint::Loop() {
  std::vector<pollfd> fds;
  while (true) {
    fds.clear();
    // Slot 0 is the wake event, slot 1 the listener, and client i sits in slot i + 2; the loop
    // below relies on this.
    fds.push_back({wake_.fd(), POLLIN, 0});
    fds.push_back({fd_, POLLIN, 0});
    const int64_t now = NowMs();
    int64_t next = now + 1000;
    for (const Client& c : clients_) {
      fds.push_back({c.fd, static_cast<short>(c.response.empty() ? POLLIN : POLLOUT), 0});
      next = std::min(next, c.deadlineMs);
    }
    // The extra millisecond carries the wait past the deadline: one 300 ms away gives a timeout of
    // 301, one already passed gives 1.
    if (poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(next - now, 0) + 1)) < 0 &&
        errno != EINTR)
      return;
    if (fds[0].revents != 0) return;
    // Clients first (the vector changes below); the accept after.
    std::vector<Client> kept;
    const int64_t after = NowMs();
    for (size_t i = 0; i < clients_.size(); ++i) {
      Client& c = clients_[i];
      const short ev = fds[i + 2].revents;
      // The deadline is tested first, so a late client is closed even if its socket is ready.
      const bool alive = after < c.deadlineMs &&
                         Step(c, (ev & (POLLIN | POLLHUP | POLLERR)) != 0, (ev & POLLOUT) != 0);
      if (alive) {
        kept.push_back(std::move(c));
      } else {
        close(c.fd);
      }
    }
    clients_.swap(kept);
    if ((fds[1].revents & POLLIN) == 0) continue;
    // At most 64 accepts a round; what remains in the queue makes the next poll return at once.
    for (int i = 0; i < kMaxClients; ++i) {
      int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) break;
      if (static_cast<int>(clients_.size()) >= kMaxClients) {
        close(clients_.front().fd);  // the oldest makes room
        clients_.erase(clients_.begin());
      }
      Client c;
      c.fd = fd;
      c.deadlineMs = NowMs() + kClientMs;
      clients_.push_back(std::move(c));
    }
  }
}

bool MetricsEndpoint::Step(Client& c, bool readable, bool writable) {
  if (c.response.empty()) {
    if (!readable) return true;
    // The request is read (up to its blank line) but not looked at.
    char buffer[2048];
    ssize_t n = recv(c.fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
      return false;
    if (n > 0) c.request.append(buffer, static_cast<size_t>(n));
    // The whole request so far is searched, so a blank line split over two reads is still found.
    if (c.request.find("\r\n\r\n") == std::string::npos && c.request.size() < kMaxRequest)
      return true;
    const std::string body = render_();
    c.response = "HTTP/1.0 200 OK\r\nContent-Type: text/plain; version=0.0.4\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    c.request.clear();
    c.request.shrink_to_fit();
    writable = true;  // try at once
  }
  if (!writable) return true;
  ssize_t n = send(c.fd, c.response.data() + c.sent, c.response.size() - c.sent,
                   MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  // A partial send resumes here: of 5000 bytes, 3000 sent returns true, and the last 2000 return
  // false, which closes the client.
  c.sent += static_cast<size_t>(n);
  return c.sent < c.response.size();
}

}  // namespace server
