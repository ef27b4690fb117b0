/*
 * Start binds the listener and launches one thread, which waits on the listening socket and on an
 * eventfd. Each accepted connection is read, answered with freshly rendered text and closed before
 * the next is taken. The destructor writes to the eventfd to end the thread.
 */
#include "tools/server/metrics_endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace server {

MetricsEndpoint::~MetricsEndpoint() {
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    ssize_t ignored = write(wake_fd_, &one, sizeof(one));
    (void)ignored;
  }
  // The join must come before the closes, since the loop still polls both descriptors until it
  // returns. After a failed Start there is no thread, and only the open descriptors are closed.
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
}

bool MetricsEndpoint::Start(const std::string& address, std::function<std::string()> render,
                            std::string* error) {
  render_ = std::move(render);
  size_t colon = address.rfind(':');
  sockaddr_in in;
  memset(&in, 0, sizeof(in));
  in.sin_family = AF_INET;
  if (colon == std::string::npos ||
      inet_pton(AF_INET, address.substr(0, colon).c_str(), &in.sin_addr) != 1) {
    *error = "bad metrics address " + address + " (ADDR:PORT)";
    return false;
  }
  in.sin_port = htons(static_cast<uint16_t>(atoi(address.c_str() + colon + 1)));
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  if (fd_ >= 0) setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (wake_fd_ < 0 || fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&in), sizeof(in)) != 0 ||
      listen(fd_, 16) != 0) {
    *error = "cannot listen for metrics on " + address + ": " + strerror(errno);
    return false;
  }
  socklen_t len = sizeof(in);
  // Replaces a requested port 0 with the one the system chose, so the printed line names the real
  // port.
  getsockname(fd_, reinterpret_cast<sockaddr*>(&in), &len);
  printf("metrics %s:%d\n", address.substr(0, colon).c_str(), ntohs(in.sin_port));
  fflush(stdout);
  // Started last, because the thread reads the descriptors and render_ without a lock.
  thread_ = std::thread(&MetricsEndpoint::Loop, this);
  return true;
}

void MetricsEndpoint::Loop() {
  while (true) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    // Looked at before the listener, so a stop wins over a waiting scraper. The eventfd is never
    // read and stays readable.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Answer(fd);
    close(fd);
  }
}

void MetricsEndpoint::Answer(int fd) {
  // The request is read (up to its blank line) but not looked at.
  std::string request;
  char buffer[2048];
  // At 8192 bytes reading stops even without a blank line, and the answer is sent all the same.
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 8192) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) return;
    ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) return;
    request.append(buffer, static_cast<size_t>(n));
  }
  std::string body = render_();
  std::string response =
      "HTTP/1.0 200 OK\r\nContent-Type: text/plain; version=0.0.4\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  size_t sent = 0;
  while (sent < response.size()) {
    pollfd p = {fd, POLLOUT, 0};
    if (poll(&p, 1, 1000) <= 0) return;
    // A send may take only part of the response, so the loop continues from sent. MSG_NOSIGNAL
    // turns a vanished scraper into an error return instead of SIGPIPE.
    ssize_t n = send(fd, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

}  // namespace server
