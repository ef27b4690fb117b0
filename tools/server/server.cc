#include "tools/server/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "engine/core/test_params.h"
#include "tools/server/mode.h"
#include "tools/server/session_io.h"

namespace server {
namespace {

// Reads the first frame, which must be the hello. Returns "" and fills the
// session, or the reason to drop the connection.
std::string ReadHello(Session* session, int timeout_s) {
  const int64_t deadline = NowMs() + static_cast<int64_t>(timeout_s) * 1000;
  std::string in;
  char buffer[4096];
  size_t need = wire::kFramePrefixSize;
  uint32_t length = 0;
  while (in.size() < need) {
    int64_t left = deadline - NowMs();
    if (left <= 0) return "no-hello";
    Readiness ready = WaitSession(*session, true, false, static_cast<int>(left));
    if (ready.stop) return "server-stop";
    if (!ready.readable) continue;
    size_t n = 0;
    std::string end = ReadSome(session->fd, reinterpret_cast<uint8_t*>(buffer), sizeof(buffer), &n);
    if (!end.empty()) return end;
    in.append(buffer, n);
    session->stats->received.fetch_add(static_cast<int64_t>(n));
    if (length == 0 && in.size() >= wire::kFramePrefixSize) {
      length = wire::GetFrameLength(reinterpret_cast<const uint8_t*>(in.data()));
      if (length < wire::kHelloSize || length > wire::kMaxFrameLength) return "bad-hello";
      need = wire::kFramePrefixSize + length;
    }
  }
  const auto* body = reinterpret_cast<const uint8_t*>(in.data()) + wire::kFramePrefixSize;
  if (!wire::DecodeClientHeader(body, length, &session->hello) ||
      session->hello.type != wire::EPacket_ClientHello ||
      !engine::TestParams::Decode(body + wire::kClientHeaderSize, length - wire::kClientHeaderSize,
                                  &session->params)) {
    return "bad-hello";
  }
  session->pending = in.substr(need);
  return "";
}

std::string PeerText(const sockaddr_in& in) {
  char text[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &in.sin_addr, text, sizeof(text));
  return std::string(text) + ":" + std::to_string(ntohs(in.sin_port));
}

}  // namespace

Server::Server(const ServerOptions& options, StatsBook* book) : m_options(options), m_book(book) {}

Server::~Server() { Shutdown(); }

bool Server::Start(std::string* error) {
  m_stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m_stopFd < 0) {
    *error = "eventfd failed";
    return false;
  }
  sockaddr_in in;
  memset(&in, 0, sizeof(in));
  in.sin_family = AF_INET;
  if (inet_pton(AF_INET, m_options.listenAddress.c_str(), &in.sin_addr) != 1) {
    *error = "bad listen address " + m_options.listenAddress;
    return false;
  }
  for (int port : m_options.ports) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    in.sin_port = htons(static_cast<uint16_t>(port));
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof(in)) != 0 ||
        listen(fd, 1024) != 0) {
      *error = "cannot listen on " + m_options.listenAddress + ":" + std::to_string(port) + ": " +
               strerror(errno);
      if (fd >= 0) close(fd);
      return false;
    }
    sockaddr_in bound;
    socklen_t len = sizeof(bound);
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    int actual = ntohs(bound.sin_port);
    m_listenFds.push_back(fd);
    auto udp = std::make_unique<UdpPort>();
    if (!udp->Open(m_options.listenAddress, actual, m_stopFd, error)) return false;
    m_udpPorts.push_back(std::move(udp));
    printf("listening %s:%d\n", m_options.listenAddress.c_str(), actual);
    fflush(stdout);
    m_acceptors.emplace_back(&Server::AcceptLoop, this, fd, actual, m_udpPorts.back().get());
  }
  return true;
}

void Server::Shutdown() {
  if (m_shutDown) return;
  m_shutDown = true;
  if (m_stopFd >= 0) {
    uint64_t one = 1;
    ssize_t ignored = write(m_stopFd, &one, sizeof(one));
    (void)ignored;
  }
  for (auto& t : m_acceptors) t.join();
  for (int fd : m_listenFds) close(fd);
  ReapSessions(true);
  m_udpPorts.clear();
  if (m_stopFd >= 0) close(m_stopFd);
}

void Server::ReapSessions(bool all) {
  std::lock_guard<std::mutex> lock(m_sessionsMutex);
  for (auto it = m_sessions.begin(); it != m_sessions.end();) {
    if (all || (*it)->done.load()) {
      (*it)->thread.join();
      it = m_sessions.erase(it);
    } else {
      ++it;
    }
  }
}

void Server::AcceptLoop(int listen_fd, int port, UdpPort* udp) {
  while (true) {
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {m_stopFd, POLLIN, 0}};
    int rc = poll(fds, 2, 1000);
    if (fds[1].revents != 0) return;
    ReapSessions(false);
    if (rc <= 0 || (fds[0].revents & POLLIN) == 0) continue;
    sockaddr_in peer;
    socklen_t len = sizeof(peer);
    int fd =
        accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    auto session = std::make_unique<SessionThread>();
    SessionThread* raw = session.get();
    std::string peer_text = PeerText(peer);
    try {
      raw->thread = std::thread([this, raw, fd, port, peer, peer_text, udp] {
        Serve(fd, port, peer, peer_text, udp);
        raw->done.store(true);
      });
    } catch (const std::system_error&) {
      fprintf(stderr, "varno-server: no thread for %s\n", peer_text.c_str());
      close(fd);
      continue;
    }
    std::lock_guard<std::mutex> lock(m_sessionsMutex);
    m_sessions.push_back(std::move(session));
  }
}

void Server::Serve(int fd, int port, const sockaddr_in& peer_address, const std::string& peer,
                   UdpPort* udp) {
  auto stats = m_book->Add(port, peer);
  Session session;
  session.fd = fd;
  session.stopFd = m_stopFd;
  session.options = &m_options;
  session.stats = stats.get();
  session.udp = udp;
  session.peer = peer_address;
  std::string end = ReadHello(&session, m_options.helloTimeoutSeconds);
  if (end.empty()) {
    std::string name;
    std::unique_ptr<Mode> mode = CreateMode(session.params, &name);
    m_book->Describe(stats.get(), name, session.hello.clientId, session.params.threadcount,
                     session.params.time2);
    fprintf(stderr, "varno-server: conn %d from %s: %s, client %u\n", stats->id, peer.c_str(),
            name.c_str(), session.hello.clientId);
    end = mode ? mode->Serve(session) : "unsupported";
  }
  close(fd);
  fprintf(stderr, "varno-server: conn %d ended: %s (sent %lld, received %lld)\n", stats->id,
          end.c_str(), static_cast<long long>(stats->sent.load()),
          static_cast<long long>(stats->received.load()));
  m_book->Finish(stats, end);
}

}  // namespace server
