#include "tools/server/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "engine/records/params.h"
#include "tools/server/mode.h"
#include "tools/server/server_log.h"
#include "tools/server/session_io.h"

namespace server {
namespace {

// Tags of the front loop's epoll entries: kind in the high word.
enum : uint64_t { kListener = 1, kConnection = 2, kWake = 3 };
uint64_t Tag(uint64_t kind, uint32_t value) { return kind << 32 | value; }

std::string PeerText(const sockaddr_in& in) {
  char text[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &in.sin_addr, text, sizeof(text));
  return std::string(text) + ":" + std::to_string(ntohs(in.sin_port));
}

// The modes that send at the hello's rate.
bool SendsAtRate(const std::string& mode) { return mode == "udp-download" || mode == "pulse"; }

// A connection closed without a test: the text keeps "ended: REASON"; the
// fields say it was refused.
void LogRefusal(int conn, const std::string& reason, int64_t received, const std::string& peer) {
  ServerLog("conn %d ended: %s (sent 0, received %lld) end=%s refused=%s peer=%s received=%lld",
            conn, reason.c_str(), static_cast<long long>(received), reason.c_str(), reason.c_str(),
            peer.c_str(), static_cast<long long>(received));
}

}  // namespace

Server::Server(const ServerOptions& options, StatsBook* book) : m_options(options), m_book(book) {}

Server::~Server() { Shutdown(); }

bool Server::Start(std::string* error) {
  m_stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  m_drainFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  m_epollFd = epoll_create1(EPOLL_CLOEXEC);
  if (m_stopFd < 0 || m_drainFd < 0 || m_epollFd < 0) {
    *error = "eventfd or epoll failed";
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
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    in.sin_port = htons(static_cast<uint16_t>(port));
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof(in)) != 0 ||
        listen(fd, 4096) != 0) {
      *error = "cannot listen on " + m_options.listenAddress + ":" + std::to_string(port) + ": " +
               strerror(errno);
      if (fd >= 0) close(fd);
      return false;
    }
    sockaddr_in bound;
    socklen_t len = sizeof(bound);
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    int actual = ntohs(bound.sin_port);
    auto udp = std::make_unique<UdpPort>();
    if (!udp->Open(m_options.listenAddress, actual, m_stopFd, error)) {
      close(fd);
      return false;
    }
    m_listeners.push_back(Listener{fd, actual, udp.get()});
    m_udpPorts.push_back(std::move(udp));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = Tag(kListener, static_cast<uint32_t>(m_listeners.size() - 1));
    epoll_ctl(m_epollFd, EPOLL_CTL_ADD, fd, &ev);
    printf("listening %s:%d\n", m_options.listenAddress.c_str(), actual);
    fflush(stdout);
  }
  for (int fd : {m_stopFd, m_drainFd}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = Tag(kWake, static_cast<uint32_t>(fd));
    epoll_ctl(m_epollFd, EPOLL_CTL_ADD, fd, &ev);
  }
  if (!m_options.metricsAddress.empty()) {
    m_metricsEndpoint = std::make_unique<MetricsEndpoint>();
    if (!m_metricsEndpoint->Start(
            m_options.metricsAddress, [this] { return RenderMetrics(); }, error)) {
      return false;
    }
  }
  m_front = std::thread(&Server::FrontLoop, this);
  return true;
}

void Server::BeginDrain() {
  if (m_draining.exchange(true) || m_drainFd < 0) return;
  ServerLog("draining running=%d drain_s=%d", m_running.load(), m_options.drainSeconds);
  uint64_t one = 1;
  ssize_t ignored = write(m_drainFd, &one, sizeof(one));
  (void)ignored;
}

void Server::Shutdown() {
  if (m_shutDown) return;
  m_shutDown = true;
  if (m_stopFd >= 0) {
    uint64_t one = 1;
    ssize_t ignored = write(m_stopFd, &one, sizeof(one));
    (void)ignored;
  }
  if (m_front.joinable()) m_front.join();
  StopListening();
  ReapSessions(true);
  m_metricsEndpoint.reset();  // it reads the ports
  m_udpPorts.clear();
  for (int fd : {m_stopFd, m_drainFd, m_epollFd})
    if (fd >= 0) close(fd);
}

void Server::StopListening() {
  for (Listener& l : m_listeners) {
    if (l.fd < 0) continue;
    epoll_ctl(m_epollFd, EPOLL_CTL_DEL, l.fd, nullptr);
    close(l.fd);
    l.fd = -1;
  }
}

std::string Server::RenderMetrics() {
  Metrics::Outside o;
  m_book->Totals(&o.bytesSent, &o.bytesReceived);
  for (const auto& udp : m_udpPorts) {
    o.udpShort += udp->dropped();
    o.udpForeign += udp->foreign();
    o.udpUnclaimed += udp->unclaimed();
  }
  o.pending = m_pendingCount.load();
  o.draining = m_draining.load();
  return m_metrics.Render(o);
}

void Server::FrontLoop() {
  epoll_event events[256];
  int64_t next_sweep = 0;
  while (true) {
    int n = epoll_wait(m_epollFd, events, 256, 200);
    if (n < 0 && errno != EINTR) break;
    bool stop = false;
    for (int i = 0; i < n; ++i) {
      const uint64_t kind = events[i].data.u64 >> 32;
      const uint32_t value = static_cast<uint32_t>(events[i].data.u64);
      if (kind == kWake && static_cast<int>(value) == m_stopFd) {
        stop = true;
      } else if (kind == kWake) {
        uint64_t count;
        ssize_t ignored = read(m_drainFd, &count, sizeof(count));
        (void)ignored;
        StopListening();
        ExpirePending(0, true, "draining");
      } else if (kind == kListener && value < m_listeners.size() && m_listeners[value].fd >= 0) {
        AcceptAll(m_listeners[value]);
      } else if (kind == kConnection) {
        ReadPending(static_cast<int>(value));
      }
    }
    if (stop) break;
    const int64_t now = NowMs();
    if (now >= next_sweep) {
      ExpirePending(now, false, "no-hello");
      ReapSessions(false);
      next_sweep = now + 100;
    }
  }
  ExpirePending(0, true, "server-stop");
}

void Server::AcceptAll(const Listener& listener) {
  for (int i = 0; i < 256; ++i) {
    sockaddr_in peer;
    socklen_t len = sizeof(peer);
    int fd = accept4(listener.fd, reinterpret_cast<sockaddr*>(&peer), &len,
                     SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    const std::string peer_text = PeerText(peer);
    {
      std::lock_guard<std::mutex> lock(m_sessionsMutex);
      int& count = m_perAddress[peer.sin_addr.s_addr];
      if (m_options.maxPerIp > 0 && count >= m_options.maxPerIp) {
        if (count == 0) m_perAddress.erase(peer.sin_addr.s_addr);
        m_metrics.Refused("max-per-ip");  // counted before the peer can see it
        close(fd);
        ServerLog("refused %s reason=max-per-ip limit=%d", peer_text.c_str(), m_options.maxPerIp);
        continue;
      }
      ++count;
    }
    // The oldest connection still without hello makes room for this one.
    while (m_pending.size() >= static_cast<size_t>(m_options.maxPending) &&
           !m_pendingOrder.empty()) {
      auto oldest = m_pendingOrder.front();
      m_pendingOrder.pop_front();
      auto it = m_pending.find(oldest.first);
      if (it != m_pending.end() && it->second.serial == oldest.second)
        EndPending(oldest.first, "max-pending");
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    Pending& p = m_pending[fd];
    p = Pending();
    p.port = listener.port;
    p.udp = listener.udp;
    p.peer = peer;
    p.peerText = peer_text;
    p.deadlineMs = NowMs() + static_cast<int64_t>(m_options.helloTimeoutSeconds) * 1000;
    p.serial = m_nextSerial++;
    m_pendingOrder.emplace_back(fd, p.serial);
    m_pendingCount.store(static_cast<int64_t>(m_pending.size()));
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = Tag(kConnection, static_cast<uint32_t>(fd));
    epoll_ctl(m_epollFd, EPOLL_CTL_ADD, fd, &ev);
  }
}

void Server::ReadPending(int fd) {
  auto it = m_pending.find(fd);
  if (it == m_pending.end()) return;
  uint8_t buffer[4096];
  size_t n = 0;
  std::string end = ReadSome(fd, buffer, sizeof(buffer), &n);
  if (!end.empty()) {
    EndPending(fd, end);
    return;
  }
  if (n == 0) return;
  switch (it->second.reader.Feed(buffer, n)) {
    case HelloReader::State::kMore: return;
    case HelloReader::State::kBad: EndPending(fd, "bad-hello"); return;
    case HelloReader::State::kDone: break;
  }
  epoll_ctl(m_epollFd, EPOLL_CTL_DEL, fd, nullptr);
  Pending pending = std::move(it->second);
  m_pending.erase(it);
  m_pendingCount.store(static_cast<int64_t>(m_pending.size()));
  StartSession(fd, pending);
}

void Server::EndPending(int fd, const std::string& reason) {
  auto it = m_pending.find(fd);
  if (it == m_pending.end()) return;
  epoll_ctl(m_epollFd, EPOLL_CTL_DEL, fd, nullptr);
  m_metrics.Refused(reason);
  close(fd);
  auto stats = m_book->Add(it->second.port, it->second.peerText);
  stats->received.store(static_cast<int64_t>(it->second.reader.received()));
  LogRefusal(stats->id, reason, stats->received.load(), it->second.peerText);
  m_book->Finish(stats, reason);
  Release(it->second.peer);
  m_pending.erase(it);
  m_pendingCount.store(static_cast<int64_t>(m_pending.size()));
}

void Server::ExpirePending(int64_t now_ms, bool all, const std::string& reason) {
  while (!m_pendingOrder.empty()) {
    auto oldest = m_pendingOrder.front();
    auto it = m_pending.find(oldest.first);
    if (it == m_pending.end() || it->second.serial != oldest.second) {
      m_pendingOrder.pop_front();  // already gone
      continue;
    }
    if (!all && it->second.deadlineMs > now_ms) return;
    m_pendingOrder.pop_front();
    EndPending(oldest.first, reason);
  }
}

void Server::Release(const sockaddr_in& peer) {
  std::lock_guard<std::mutex> lock(m_sessionsMutex);
  auto it = m_perAddress.find(peer.sin_addr.s_addr);
  if (it != m_perAddress.end() && --it->second <= 0) m_perAddress.erase(it);
}

void Server::LowerToLimits(Session& session, const std::string& mode, int conn) {
  engine::TestParams& p = session.params;
  const int64_t max_rate = m_options.maxRateBps / 8;
  if (SendsAtRate(mode) && p.rate > max_rate) {
    ServerLog("conn %d lowered limit=max-rate asked=%lld to=%lld", conn,
              static_cast<long long>(p.rate), static_cast<long long>(max_rate));
    p.rate = max_rate;
    m_metrics.Lowered("max-rate");
  }
  // The no-data time-out stretches how long a session may last, as `time`
  // does; both are held to the time limit (counted once per hello).
  const int max_time = m_options.maxTimeSeconds;
  const int asked = std::max(std::max(p.time, p.time2), p.nodataflowtimeout);
  if (asked > max_time) {
    ServerLog("conn %d lowered limit=max-time asked=%d to=%d", conn, asked, max_time);
    p.time = std::min(p.time, max_time);
    p.time2 = std::min(p.time2, max_time);
    p.nodataflowtimeout = std::min(p.nodataflowtimeout, max_time);
    m_metrics.Lowered("max-time");
  }
}

void Server::StartSession(int fd, Pending& pending) {
  Session session;
  session.fd = fd;
  session.stopFd = m_stopFd;
  session.options = &m_options;
  session.udp = pending.udp;
  session.peer = pending.peer;
  pending.reader.Fill(&session);
  std::string name;
  std::unique_ptr<Mode> probe = CreateMode(session.params, &name);
  auto stats = m_book->Add(pending.port, pending.peerText);
  stats->received.store(static_cast<int64_t>(pending.reader.received()));
  m_book->Describe(stats.get(), name, session.hello.clientId, session.params.threadcount,
                   session.params.time2);
  std::string refusal;
  if (!probe) refusal = "unsupported";
  if (refusal.empty() && m_options.maxSessions > 0 && m_running.load() >= m_options.maxSessions)
    refusal = "max-sessions";
  auto self = std::make_unique<SessionThread>();
  SessionThread* raw = self.get();
  if (refusal.empty()) {
    LowerToLimits(session, name, stats->id);
    m_running.fetch_add(1);
    m_metrics.SessionStarted(name);
    ServerLog("conn %d from %s: %s, client %u mode=%s client=%u peer=%s time=%d", stats->id,
              pending.peerText.c_str(), name.c_str(), session.hello.clientId, name.c_str(),
              session.hello.clientId, pending.peerText.c_str(), session.params.time2);
    try {
      raw->thread = std::thread([this, raw, session, stats, name]() mutable {
        Serve(std::move(session), stats, name, raw);
      });
    } catch (const std::system_error&) {
      m_running.fetch_sub(1);
      m_metrics.SessionEnded(name);
      refusal = "no-thread";
    }
  }
  if (!refusal.empty()) {
    m_metrics.Refused(refusal);
    close(fd);
    LogRefusal(stats->id, refusal, stats->received.load(), pending.peerText);
    m_book->Finish(stats, refusal);
    Release(pending.peer);
    return;
  }
  std::lock_guard<std::mutex> lock(m_sessionsMutex);
  m_sessions.push_back(std::move(self));
}

void Server::Serve(Session session, std::shared_ptr<ConnectionStats> stats, std::string mode_name,
                   SessionThread* self) {
  session.stats = stats.get();
  std::string name;
  std::unique_ptr<Mode> mode = CreateMode(session.params, &name);
  std::string end = mode->Serve(session);
  Release(session.peer);  // before the close, so the peer may come back at once
  close(session.fd);
  const long long sent = stats->sent.load(), received = stats->received.load();
  ServerLog("conn %d ended: %s (sent %lld, received %lld) end=%s mode=%s sent=%lld received=%lld",
            stats->id, end.c_str(), sent, received, end.c_str(), mode_name.c_str(), sent, received);
  m_book->Finish(stats, end);
  m_metrics.SessionEnded(mode_name);
  m_running.fetch_sub(1);
  self->done.store(true);
}

void Server::ReapSessions(bool all) {
  std::list<std::unique_ptr<SessionThread>> ended;
  {
    std::lock_guard<std::mutex> lock(m_sessionsMutex);
    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
      if (all || (*it)->done.load()) {
        ended.push_back(std::move(*it));
        it = m_sessions.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& s : ended) s->thread.join();
}

}  // namespace server
