/*
 * One front thread accepts TCP connections, holds each in pending_ until its hello is complete,
 * then hands the descriptor to a session thread that runs the test mode and closes it. The front
 * thread alone changes pending_, pending_order_ and, once started, the listeners; other threads
 * reach it through the stop_ and drain_ wake descriptors and through atomics such as draining_,
 * freed_ and pending_count_. A connection admitted by admission_.Connect is given back with
 * Disconnect exactly once, whether it ends as pending, as refused or after its test. Start comes
 * first, BeginDrain is optional, and Shutdown, which the destructor also calls, joins the threads
 * before it frees what they use.
 */
#include "tools/server/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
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
// The value is a listener's index for kListener and a descriptor for the other kinds. Descriptor 9
// of a connection gives 2 << 32 | 9, which FrontLoop splits again by a shift and a cast to 32
// bits.
uint64_t Tag(uint64_t kind, uint32_t value) { return kind << 32 | value; }

// The modes that send at the hello's rate.
bool SendsAtRate(const std::string& mode) { return mode == "udp-download" || mode == "pulse"; }

// A connection closed without a test: the text keeps "ended: REASON"; the
// fields say it was refused.
void LogRefusal(int conn, const std::string& reason, int64_t received, const std::string& peer) {
  ServerLog("conn %d ended: %s (sent 0, received %lld) end=%s refused=%s peer=%s received=%lld",
            conn, reason.c_str(), static_cast<long long>(received), reason.c_str(), reason.c_str(),
            peer.c_str(), static_cast<long long>(received));
}

// Resident size (from /proc) and the heap in use (from the allocator).
void ReadMemory(int64_t* resident, int64_t* heap) {
  *resident = 0;
  // The second number of statm is the resident size in pages, so 256 pages of 4096 bytes report
  // 1048576. If the file cannot be opened or parsed, the size stays 0.
  FILE* f = fopen("/proc/self/statm", "r");
  long long size = 0, pages = 0;
  if (f != nullptr) {
    if (fscanf(f, "%lld %lld", &size, &pages) == 2) *resident = pages * sysconf(_SC_PAGESIZE);
    fclose(f);
  }
  // Large blocks that the allocator maps on their own are counted in hblkhd and not in uordblks,
  // hence the sum.
  const struct mallinfo2 m = mallinfo2();
  *heap = static_cast<int64_t>(m.uordblks + m.hblkhd);
}

Admission::Limits LimitsOf(const ServerOptions& o) {
  Admission::Limits l;
  l.perAddress = o.maxPerIp;
  l.perPrefix = o.maxPerPrefix;
  l.connectRate = o.connectRate;
  l.tests = o.maxSessions;
  l.connections = o.maxConnections;
  return l;
}

}  // namespace

// The book belongs to the caller and must live until Shutdown has joined the session threads,
// which write their results to it.
Server::Server(const ServerOptions& options, StatsBook* book)
    : options_(options),
      book_(book),
      admission_(LimitsOf(options)),
      egress_(options.maxTotalRateBps) {}

Server::~Server() { Shutdown(); }

// On failure whatever was already opened stays in the members, and Shutdown releases it; only a
// socket not yet in listeners_ is closed here.
bool Server::Start(std::string* error) {
  const bool stoppable = stop_.Open();
  const bool drainable = drain_.Open();
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  if (!stoppable || !drainable || epoll_fd_ < 0) {
    *error = "eventfd or epoll failed";
    return false;
  }
  Endpoint in;
  // Checks the address once with port 0; the loop below changes only the port, so it does not look
  // at the result again.
  if (!Endpoint::Parse(options_.listenAddress, 0, &in)) {
    *error = "bad listen address " + options_.listenAddress;
    return false;
  }
  for (int port : options_.ports) {
    Endpoint::Parse(options_.listenAddress, port, &in);
    int fd = socket(in.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1, zero = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    // "::" takes IPv4 clients too (as IPv4-mapped addresses).
    if (in.family() == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero));
    if (fd < 0 || bind(fd, in.sa(), in.len()) != 0 || listen(fd, 4096) != 0) {
      *error = "cannot listen on " + options_.listenAddress + ":" + std::to_string(port) + ": " +
               strerror(errno);
      // The error text is built before this close, which could overwrite errno.
      if (fd >= 0) close(fd);
      return false;
    }
    // A configured port of 0 lets the kernel choose one. Reading it back gives the UDP socket the
    // same number as the TCP listener and puts the real port in the printed line.
    Endpoint bound;
    socklen_t len = sizeof(bound.addr);
    getsockname(fd, bound.sa(), &len);
    int actual = bound.port();
    auto udp = std::make_unique<UdpPort>();
    if (!udp->Open(options_.listenAddress, actual, SharesUdpPort(options_), stop_.fd(), error)) {
      close(fd);
      return false;
    }
    // The raw pointer stays valid when the unique_ptr moves into udp_ports_ on the next line,
    // because only the owner moves and not the UdpPort.
    listeners_.push_back(Listener{fd, actual, udp.get()});
    udp_ports_.push_back(std::move(udp));
    epoll_event ev{};
    ev.events = EPOLLIN;
    // The tag holds the index, so entries of listeners_ must never be erased or reordered;
    // StopListening only sets their fd to -1.
    ev.data.u64 = Tag(kListener, static_cast<uint32_t>(listeners_.size() - 1));
    epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
    printf("listening %s:%d\n", options_.listenAddress.c_str(), actual);
    // Stdout is block buffered when it is a pipe, and a parent process waiting for the port would
    // not see the line without the flush.
    fflush(stdout);
  }
  for (int fd : {stop_.fd(), drain_.fd()}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = Tag(kWake, static_cast<uint32_t>(fd));
    epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
  }
  if (!options_.metricsAddress.empty()) {
    metrics_endpoint_ = std::make_unique<MetricsEndpoint>();
    if (!metrics_endpoint_->Start(
            options_.metricsAddress, [this] { return RenderMetrics(); }, error)) {
      return false;
    }
  }
  // Started last, so the loop finds the listeners and UDP ports complete. Clients that connect
  // earlier wait in the listen backlog.
  front_ = std::thread(&Server::FrontLoop, this);
  return true;
}

// The exchange lets only the first call through. Closing the listeners is left to the front
// thread, which may be accepting from them right now; running sessions go on.
void Server::BeginDrain() {
  if (draining_.exchange(true) || !drain_.IsOpen()) return;
  ServerLog("draining running=%d drain_s=%d", running_.load(), options_.drainSeconds);
  drain_.Notify();
}

void Server::Shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  // Sessions and UDP ports were given this same descriptor, so one notification reaches them as
  // well as the front loop.
  stop_.Notify();
  // After this join no new session can start, so ReapSessions(true) below sees the complete list.
  if (front_.joinable()) front_.join();
  StopListening();
  ReapSessions(true);
  metrics_endpoint_.reset();  // it reads the ports
  // Sessions hold plain pointers to these ports and RenderMetrics walks the list, so both must
  // have ended first.
  udp_ports_.clear();
  if (epoll_fd_ >= 0) close(epoll_fd_);
}

// Runs on the front thread for a drain and again from Shutdown after the join; a descriptor
// already closed is -1 and is skipped.
void Server::StopListening() {
  for (Listener& l : listeners_) {
    if (l.fd < 0) continue;
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, l.fd, nullptr);
    close(l.fd);
    l.fd = -1;
  }
}

std::string Server::RenderMetrics() {
  Metrics::Outside o;
  book_->Totals(&o.bytesSent, &o.bytesReceived);
  for (const auto& udp : udp_ports_) {
    o.udpShort += udp->dropped();
    o.udpForeign += udp->foreign();
    o.udpUnclaimed += udp->unclaimed();
  }
  // The atomic copy is read because pending_ itself has no lock and belongs to the front thread.
  o.pending = pending_count_.load();
  ReadMemory(&o.residentBytes, &o.heapBytes);
  o.draining = draining_.load();
  return metrics_.Render(o) + tcp_states_.Render();
}

void Server::FrontLoop() {
  epoll_event events[256];
  int64_t next_sweep = 0;
  int64_t next_trim = 0;
  int64_t next_flush = 0;
  while (true) {
    // The 200 ms limit keeps the sweeps below running when no descriptor has an event.
    int n = epoll_wait(epoll_fd_, events, 256, 200);
    if (n < 0 && errno != EINTR) break;
    bool stop = false;
    for (int i = 0; i < n; ++i) {
      const uint64_t kind = events[i].data.u64 >> 32;
      const uint32_t value = static_cast<uint32_t>(events[i].data.u64);
      if (kind == kWake && static_cast<int>(value) == stop_.fd()) {
        // The stop descriptor is not read here, so it stays readable for the others that wait on
        // it.
        stop = true;
      } else if (kind == kWake) {
        // Reading the wake clears it; otherwise epoll, which is level-triggered here, would report
        // it again at once.
        drain_.Drain();
        StopListening();
        ExpirePending(0, true, "draining");
      } else if (kind == kListener && value < listeners_.size() && listeners_[value].fd >= 0) {
        AcceptAll(listeners_[value]);
      } else if (kind == kConnection) {
        // An earlier event of the same batch may have ended this connection. ReadPending then
        // finds no entry, or finds a new connection under the same number, whose non-blocking
        // socket is simply read.
        ReadPending(static_cast<int>(value));
      }
    }
    if (stop) break;
    const int64_t now = NowMs();
    if (now >= next_sweep) {
      ExpirePending(now, false, "no-hello");
      ReapSessions(false);
      admission_.Prune(now);
      if (now >= next_flush) {
        FlushSuppressed();
        next_flush = now + 1000;
      }
      next_sweep = now + 100;
    }
    // Memory freed by ended connections is returned to the kernel (the
    // allocator would keep it for reuse), at most once a second.
    if (now >= next_trim && freed_.exchange(false)) {
      // The exchange in the condition runs only when the second is over, so a connection that ends
      // sooner leaves the flag set and its memory is returned in a later round.
      malloc_trim(0);
      next_trim = now + 1000;
    }
  }
  ExpirePending(0, true, "server-stop");
}

// Takes at most 256 connections a call so that a flood of them cannot hold up hellos and sweeps; a
// listener with more waiting is reported again by the next epoll_wait.
void Server::AcceptAll(const Listener& listener) {
  for (int i = 0; i < 256; ++i) {
    Endpoint peer;
    socklen_t len = sizeof(peer.addr);
    int fd = accept4(listener.fd, peer.sa(), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    const std::string peer_text = peer.Text();
    PeerKey key = KeyOf(peer.addr);
    const std::string refusal = admission_.Connect(key, NowMs());
    if (!refusal.empty()) {
      metrics_.Refused(refusal);  // counted before the peer can see it
      // No Disconnect here, since Connect did not admit this connection.
      close(fd);
      ServerLog("refused %s reason=%s", peer_text.c_str(), refusal.c_str());
      continue;
    }
    // The oldest connection still without hello makes room for this one.
    while (pending_.size() >= static_cast<size_t>(options_.maxPending) && !pending_order_.empty()) {
      // An entry may be left over from a connection that has already gone. It is dropped without
      // ending anything, and the loop goes on to the next. With maxPending 100 and 100 waiting,
      // one live entry ends and the new connection makes 100 again.
      auto oldest = pending_order_.front();
      pending_order_.pop_front();
      auto it = pending_.find(oldest.first);
      if (it != pending_.end() && it->second.serial == oldest.second)
        EndPending(oldest.first, "max-pending");
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // A client whose host is gone: unanswered probes end the connection
    // after some 11 s of silence, unacknowledged data after 15 s.
    int idle = 5, interval = 2, count = 3;
    // In milliseconds, whereas the keepalive values above are in seconds: 5 idle plus 3 probes 2
    // apart make the 11 s.
    unsigned int user_timeout_ms = 15000;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval));
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof(count));
    setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof(user_timeout_ms));
    Pending& p = pending_[fd];
    p = Pending();
    p.port = listener.port;
    p.udp = listener.udp;
    p.peer = peer;
    p.key = std::move(key);
    p.peerText = peer_text;
    p.deadlineMs = NowMs() + static_cast<int64_t>(options_.helloTimeoutSeconds) * 1000;
    // Descriptor numbers are reused, so the serial tells connections apart: if 9 with serial 4
    // ends and 9 comes back with serial 7, the queued pair (9, 4) no longer matches.
    p.serial = next_serial_++;
    pending_order_.emplace_back(fd, p.serial);
    pending_count_.store(static_cast<int64_t>(pending_.size()));
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = Tag(kConnection, static_cast<uint32_t>(fd));
    epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
  }
}

void Server::ReadPending(int fd) {
  auto it = pending_.find(fd);
  if (it == pending_.end()) return;
  // Only what the hello still lacks: bytes behind it stay in the socket
  // for the session.
  uint8_t buffer[wire::kFramePrefixSize + kMaxHelloFrame];
  // The first pass usually completes the prefix, which tells the reader how much more to want; the
  // second takes what has arrived of the rest. A hello still incomplete keeps its state in the
  // reader until the next event.
  size_t n = 0;
  // The length prefix, then the rest of the frame.
  for (int step = 0;; ++step) {
    std::string end = ReadSome(fd, buffer, it->second.reader.wanted(), &n);
    if (!end.empty()) {
      EndPending(fd, end);
      return;
    }
    // Nothing to read yet and no end either: the connection keeps waiting under its deadline.
    if (n == 0) return;
    const HelloReader::State state = it->second.reader.Feed(buffer, n);
    if (state == HelloReader::State::kBad) {
      EndPending(fd, "bad-hello");
      return;
    }
    if (state == HelloReader::State::kDone) break;
    if (step > 0) return;  // the rest when it comes
  }
  // Taken out of epoll but left open, as the descriptor now passes to the session. The entry is
  // moved out before the erase, which invalidates the iterator.
  epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
  Pending pending = std::move(it->second);
  pending_.erase(it);
  pending_count_.store(static_cast<int64_t>(pending_.size()));
  StartSession(fd, pending);
}

// Closes a connection that never became a session. The map entry goes last, because its reader,
// peer text and key are needed for the counts, the log and Disconnect.
void Server::EndPending(int fd, const std::string& reason) {
  auto it = pending_.find(fd);
  if (it == pending_.end()) return;
  epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
  close(fd);
  // A connection closed before its first byte is a probe of whether the
  // server is there (a runner's, a load balancer's): no refusal.
  if (it->second.reader.received() == 0 && (reason == "peer-closed" || reason == "peer-reset")) {
    metrics_.Probed();
    if (LogDebug()) ServerLog("probe from %s", it->second.peerText.c_str());
    admission_.Disconnect(it->second.key);
    pending_.erase(it);
    pending_count_.store(static_cast<int64_t>(pending_.size()));
    freed_.store(true);
    return;
  }
  metrics_.Refused(reason);
  // A refused connection gets an entry in the book too, which supplies the number for its log
  // line.
  auto stats = book_->Add(it->second.port, it->second.peerText);
  stats->received.store(static_cast<int64_t>(it->second.reader.received()));
  LogRefusal(stats->id, reason, stats->received.load(), it->second.peerText);
  book_->Finish(stats, reason);
  admission_.Disconnect(it->second.key);
  pending_.erase(it);
  freed_.store(true);
  pending_count_.store(static_cast<int64_t>(pending_.size()));
}

void Server::ExpirePending(int64_t now_ms, bool all, const std::string& reason) {
  while (!pending_order_.empty()) {
    auto oldest = pending_order_.front();
    auto it = pending_.find(oldest.first);
    if (it == pending_.end() || it->second.serial != oldest.second) {
      pending_order_.pop_front();  // already gone
      continue;
    }
    // Each connection gets the same time-out on arrival, so the queue is also in order of deadline
    // and the first one not yet due ends the search.
    if (!all && it->second.deadlineMs > now_ms) return;
    pending_order_.pop_front();
    EndPending(oldest.first, reason);
  }
}

void Server::LowerToLimits(Session& session, const std::string& mode, int conn) {
  engine::TestParams& p = session.params;
  // The option is in bits per second and the hello's rate in bytes: a limit of 100000000 caps the
  // rate at 12500000.
  const int64_t max_rate = options_.maxRateBps / 8;
  if (SendsAtRate(mode) && p.rate > max_rate) {
    ServerLog("conn %d lowered limit=max-rate asked=%lld to=%lld", conn,
              static_cast<long long>(p.rate), static_cast<long long>(max_rate));
    p.rate = max_rate;
    metrics_.Lowered("max-rate");
  }
  // The no-data time-out stretches how long a session may last, as `time`
  // does; both are held to the time limit (counted once per hello).
  const int max_time = options_.maxTimeSeconds;
  // Only the largest of the three is logged, but each is capped by itself. With a limit of 300,
  // values of 30, 600 and 10 log asked=600 and become 30, 300 and 10.
  const int asked = std::max(std::max(p.time, p.time2), p.nodataflowtimeout);
  if (asked > max_time) {
    ServerLog("conn %d lowered limit=max-time asked=%d to=%d", conn, asked, max_time);
    p.time = std::min(p.time, max_time);
    p.time2 = std::min(p.time2, max_time);
    p.nodataflowtimeout = std::min(p.nodataflowtimeout, max_time);
    metrics_.Lowered("max-time");
  }
}

void Server::StartSession(int fd, Pending& pending) {
  Session session;
  session.fd = fd;
  session.stopFd = stop_.fd();
  session.options = &options_;
  session.udp = pending.udp;
  session.egress = &egress_;
  session.tcpStates = &tcp_states_;
  session.peer = pending.peer;
  pending.reader.Fill(&session);
  std::string name;
  // Created only to learn the mode's name and whether it is supported; Serve creates the one that
  // runs, from the lowered parameters.
  std::unique_ptr<Mode> probe = CreateMode(session.params, &name);
  auto stats = book_->Add(pending.port, pending.peerText);
  stats->received.store(static_cast<int64_t>(pending.reader.received()));
  book_->Describe(stats.get(), name, session.hello.clientId, session.params.threadcount,
                  session.params.time2);
  std::string refusal;
  if (!probe) refusal = "unsupported";
  // An unsupported hello never asks for a test slot. EndTest is therefore due only after StartTest
  // has let the hello in.
  if (refusal.empty()) refusal = admission_.StartTest(pending.key, session.hello.clientId);
  auto self = std::make_unique<SessionThread>();
  SessionThread* raw = self.get();
  if (refusal.empty()) {
    LowerToLimits(session, name, stats->id);
    // Counted before the thread exists, because a very short session could otherwise subtract
    // itself first.
    running_.fetch_add(1);
    metrics_.SessionStarted(name);
    ServerLog("conn %d from %s: %s, client %u mode=%s client=%u peer=%s time=%d", stats->id,
              pending.peerText.c_str(), name.c_str(), session.hello.clientId, name.c_str(),
              session.hello.clientId, pending.peerText.c_str(), session.params.time2);
    try {
      // The thread gets its own copies of the session and key, since this function's locals may be
      // gone before it runs. The raw pointer holds because the SessionThread stays where it is
      // when its owner moves into the list.
      raw->thread = std::thread([this, raw, session, stats, name, key = pending.key]() mutable {
        Serve(session, stats, name, key, raw);
      });
    } catch (const std::system_error&) {
      // No thread started, so Serve will not undo the three steps taken for it; the common refusal
      // path below does the rest.
      admission_.EndTest(pending.key, session.hello.clientId);
      running_.fetch_sub(1);
      metrics_.SessionEnded(name);
      refusal = "no-thread";
    }
  }
  if (!refusal.empty()) {
    metrics_.Refused(refusal);
    close(fd);
    LogRefusal(stats->id, refusal, stats->received.load(), pending.peerText);
    book_->Finish(stats, refusal);
    admission_.Disconnect(pending.key);
    return;
  }
  ts::MutexLock lock(&sessions_mutex_);
  // The session may already be over by now; its done flag is then found by the next sweep.
  sessions_.push_back(std::move(self));
}

void Server::Serve(Session session, const std::shared_ptr<ConnectionStats>& stats,
                   const std::string& mode_name, const PeerKey& key, SessionThread* self) {
  session.stats = stats.get();
  std::string name;
  std::unique_ptr<Mode> mode = CreateMode(session.params, &name);
  // Measures whether the client stayed its full time. With time2 = 10, a reset after 10200 ms is
  // logged as client-end, while one after 4000 ms stays peer-reset. A negative time2 counts as 0.
  const int64_t start_ms = NowMs();
  std::string end = mode->Serve(session);
  // The engine ends a test by closing its connections, with a reset: once
  // the test's time is over that is the client's stop, not a fault.
  if ((end == "peer-reset" || end == "peer-closed") &&
      NowMs() - start_ms >= static_cast<int64_t>(std::max(session.params.time2, 0)) * 1000)
    end = "client-end";
  // Before the close, so the peer may come back at once.
  admission_.EndTest(key, session.hello.clientId);
  admission_.Disconnect(key);
  close(session.fd);
  // Read once, after the mode has returned, so that the text and the fields of the log line show
  // the same numbers.
  const long long sent = stats->sent.load(), received = stats->received.load();
  const int64_t suppressed = stats->log.TakeSuppressed();
  if (suppressed > 0)
    ServerLog("conn %d suppressed %lld lines", stats->id, static_cast<long long>(suppressed));
  ServerLog("conn %d ended: %s (sent %lld, received %lld) end=%s mode=%s sent=%lld received=%lld",
            stats->id, end.c_str(), sent, received, end.c_str(), mode_name.c_str(), sent, received);
  book_->Finish(stats, end);
  metrics_.SessionEnded(mode_name);
  running_.fetch_sub(1);
  freed_.store(true);
  // Must stay the last step: once it is set, the front thread may join this thread and destroy the
  // object self points to.
  self->done.store(true);
}

// With all set this waits for running sessions to return, so stop_ must have been notified first;
// otherwise it takes only those that are done.
void Server::ReapSessions(bool all) {
  std::list<std::unique_ptr<SessionThread>> ended;
  {
    ts::MutexLock lock(&sessions_mutex_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (all || (*it)->done.load()) {
        ended.push_back(std::move(*it));
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Joined after the lock is released, so that waiting for a thread does not keep the list locked.
  for (auto& s : ended) s->thread.join();
}

}  // namespace server
