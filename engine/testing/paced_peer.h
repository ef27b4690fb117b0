// Test support: peers on loopback that know the truth of what they moved.
// Every peer logs each send or receive with its wall-clock time (getTimeUS,
// the clock the engine stamps its records with), so a test can ask how many
// bytes went through over exactly the span of any record the engine made.
//
//  - PacedTcpSource: a TCP download server; after each connection's hello it
//    sends at a fixed rate on an absolute schedule, 1 ms steps.
//  - TcpSink: a TCP upload server that reads everything (or, by its mode,
//    reads nothing, or resets every connection after the hello).
//  - PacedUdpSource: a UDP download server: control connection, the client's
//    response datagram, EPacket_ServerStart, then datagrams at a fixed rate.
//
// Threads: each peer runs its own threads and joins them in its destructor.
#ifndef VARNO_ENGINE_TESTING_PACED_PEER_H_
#define VARNO_ENGINE_TESTING_PACED_PEER_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/base/tcp_acked.h"
#include "engine/base/ts_clock.h"
#include "engine/records/wire.h"
#include "engine/testing/loopback_peer.h"
#include "platform/mutex.h"
#include "testing/free_port.h"

namespace varno_testing {

// Cumulative bytes over time, from any thread.
class ByteLog {
 public:
  // `at_us`: for a sender the time before the send began (nothing can
  // arrive earlier), for a receiver the time the bytes were read.
  void Add(uint64_t bytes, int64_t at_us) EXCLUDES(mutex_) {
    const int64_t now = at_us;
    ts::MutexLock lock(&mutex_);
    total_ += bytes;
    events_.emplace_back(now, total_);
  }
  // Bytes logged by the middle of millisecond `ms` (the engine's stamps are
  // whole milliseconds, taken somewhere inside them).
  uint64_t At(int64_t ms) const { return AtUs(ms * 1000 + 500); }
  // Bytes logged by microsecond `us`.
  uint64_t AtUs(int64_t us) const EXCLUDES(mutex_) {
    ts::MutexLock lock(&mutex_);
    auto it = std::upper_bound(
        events_.begin(), events_.end(), us,
        [](int64_t t, const std::pair<int64_t, uint64_t>& e) { return t < e.first; });
    return it == events_.begin() ? 0 : std::prev(it)->second;
  }
  uint64_t Between(int64_t from_ms, int64_t to_ms) const { return At(to_ms) - At(from_ms); }

 private:
  mutable ts::Mutex mutex_;
  uint64_t total_ GUARDED_BY(mutex_) = 0;
  std::vector<std::pair<int64_t, uint64_t>> events_ GUARDED_BY(mutex_);
};

// A listening TCP socket on `address` (port 0: a free one).
inline int ListenOn(const char* address, int port, int* bound_port, int receive_buffer = 0) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (receive_buffer > 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address, &in.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof(in)) != 0 || listen(fd, 64) != 0) {
    close(fd);
    return -1;
  }
  socklen_t len = sizeof(in);
  getsockname(fd, reinterpret_cast<sockaddr*>(&in), &len);
  *bound_port = ntohs(in.sin_port);
  return fd;
}

// Sleeps until wall-clock microsecond `us` (or returns at once).
inline void SleepUntilUs(int64_t us) {
  int64_t wait = us - getTimeUS();
  if (wait > 0) usleep(static_cast<useconds_t>(wait));
}

// Accepts connections on its own thread and runs `serve(fd)` for each on a
// thread of its own; joins them all on destruction (`stopping()` turns
// true first, and every descriptor is shut down).
class TcpServer {
 public:
  explicit TcpServer(const char* address = "127.0.0.1", int receive_buffer = 0) {
    listen_ = ListenOn(address, 0, &port_, receive_buffer);
  }
  virtual ~TcpServer() { Stop(); }
  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }
  bool stopping() const { return stop_.load(); }

 protected:
  void Run() {
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  void Stop() EXCLUDES(mutex_) {
    if (stop_.exchange(true)) return;
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> threads;
    {
      ts::MutexLock lock(&mutex_);
      for (int fd : fds_) shutdown(fd, SHUT_RDWR);
      threads.swap(threads_);
    }
    // Outside the lock: a Serve may still call CloseNow.
    for (auto& t : threads) t.join();
    ts::MutexLock lock(&mutex_);
    for (int fd : fds_) close(fd);
    if (listen_ >= 0) close(listen_);
  }
  virtual void Serve(int fd) = 0;
  // Closes `fd` at once instead of at the end.
  void CloseNow(int fd) EXCLUDES(mutex_) {
    ts::MutexLock lock(&mutex_);
    auto it = std::find(fds_.begin(), fds_.end(), fd);
    if (it == fds_.end()) return;
    fds_.erase(it);
    close(fd);
  }

 private:
  void AcceptLoop() EXCLUDES(mutex_) {
    while (!stop_.load()) {
      pollfd p = {listen_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      accepted_.fetch_add(1);
      ts::MutexLock lock(&mutex_);
      fds_.push_back(fd);
      threads_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  ts::Mutex mutex_;
  std::vector<int> fds_ GUARDED_BY(mutex_);
  std::vector<std::thread> threads_ GUARDED_BY(mutex_);
  std::thread acceptor_;
};

// TCP download source: `bits_per_second` on every connection. Two logs
// bracket what reached the engine by any instant: `log` (sent, stamped
// before each send: nothing arrives earlier) from above, `acked` (what the
// engine's side acknowledged, read once a step and stamped after the read)
// from below. Under load the loopback itself can hold bytes for a while
// between the two, and the truth lies between them.
class PacedTcpSource : public TcpServer {
 public:
  explicit PacedTcpSource(int64_t bits_per_second) : rate_(bits_per_second) { Run(); }
  ~PacedTcpSource() override { Stop(); }
  const ByteLog& log() const { return log_; }
  const ByteLog& acked() const { return acked_; }

 private:
  void Serve(int fd) override {
    std::vector<uint8_t> hello;
    if (!ReadFrame(fd, &hello, 10000)) return;
    std::vector<uint8_t> chunk(256 * 1024, wire::kFiller);
    const int64_t t0 = getTimeUS();
    uint64_t sent = 0;
    int64_t acked = 0;
    for (int64_t step = 1; !stopping(); ++step) {
      SleepUntilUs(t0 + step * 1000);
      const uint64_t due =
          static_cast<uint64_t>(static_cast<double>(rate_) / 8.0 * (getTimeUS() - t0) / 1e6);
      while (sent < due && !stopping()) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(due - sent, chunk.size()));
        const int64_t at = getTimeUS();
        ssize_t w = send(fd, chunk.data(), n, MSG_NOSIGNAL);
        if (w <= 0) return;  // the engine closed the connection
        sent += static_cast<uint64_t>(w);
        log_.Add(static_cast<uint64_t>(w), at);
      }
      int64_t now_acked = ts::TcpBytesAcked(fd);
      if (now_acked > acked) {
        acked_.Add(static_cast<uint64_t>(now_acked - acked), getTimeUS());
        acked = now_acked;
      }
    }
  }

  const int64_t rate_;
  ByteLog log_;
  ByteLog acked_;
};

// TCP upload peer.
class TcpSink : public TcpServer {
 public:
  enum class Mode { kRead, kNeverRead, kResetAfterHello };
  explicit TcpSink(Mode mode, int receive_buffer = 0)
      : TcpServer("127.0.0.1", receive_buffer), mode_(mode) {
    Run();
  }
  ~TcpSink() override { Stop(); }
  const ByteLog& log() const { return log_; }

 private:
  void Serve(int fd) override {
    if (mode_ == Mode::kNeverRead) {
      while (!stopping()) usleep(20000);
      return;
    }
    if (mode_ == Mode::kResetAfterHello) {
      std::vector<uint8_t> hello;
      ReadFrame(fd, &hello, 10000);
      linger l = {1, 0};  // close with a reset
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
      CloseNow(fd);
      return;
    }
    std::vector<uint8_t> buffer(256 * 1024);
    while (!stopping()) {
      ssize_t r = recv(fd, buffer.data(), buffer.size(), 0);
      if (r <= 0) return;
      log_.Add(static_cast<uint64_t>(r), getTimeUS());
    }
  }

  const Mode mode_;
  ByteLog log_;
};

// UDP download source on 127.0.0.2: the TCP control port and the UDP port
// have the same number. `bits_per_second` of `packetsize`-byte datagrams.
class PacedUdpSource {
 public:
  PacedUdpSource(int64_t bits_per_second, int packetsize)
      : rate_(bits_per_second), packetsize_(packetsize) {
    // A TCP port whose number is also free for UDP on the same address.
    for (int attempt = 0; attempt < 20 && udp_ < 0; ++attempt) {
      listen_ = ListenOn("127.0.0.2", 0, &port_);
      if (listen_ < 0) continue;
      udp_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in in{};
      in.sin_family = AF_INET;
      in.sin_port = htons(static_cast<uint16_t>(port_));
      inet_pton(AF_INET, "127.0.0.2", &in.sin_addr);
      if (bind(udp_, reinterpret_cast<sockaddr*>(&in), sizeof(in)) != 0) {
        close(udp_);
        close(listen_);
        udp_ = listen_ = -1;
      }
    }
    thread_ = std::thread([this] { Serve(); });
  }
  ~PacedUdpSource() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (control_ >= 0) close(control_);
    if (udp_ >= 0) close(udp_);
    if (listen_ >= 0) close(listen_);
  }
  int port() const { return port_; }
  const ByteLog& log() const { return log_; }

 private:
  void Serve() {
    pollfd p = {listen_, POLLIN, 0};
    while (!stop_.load() && poll(&p, 1, 50) <= 0) {
    }
    if (stop_.load()) return;
    control_ = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    std::vector<uint8_t> hello;
    wire::ClientPacketHeader h;
    if (!ReadFrame(control_, &hello, 10000) ||
        !wire::DecodeClientHeader(hello.data(), hello.size(), &h))
      return;
    // The client's address, from its first response datagram.
    sockaddr_in client{};
    socklen_t length = sizeof(client);
    uint8_t response[2048];
    pollfd u = {udp_, POLLIN, 0};
    while (!stop_.load() && poll(&u, 1, 50) <= 0) {
    }
    if (stop_.load() || recvfrom(udp_, response, sizeof(response), 0,
                                 reinterpret_cast<sockaddr*>(&client), &length) < 0)
      return;
    uint8_t start[wire::kFramePrefixSize + wire::kServerHeaderSize] = {};
    wire::ServerPacketHeader s;
    s.messageId = h.clientId;
    s.command = 5;  // EPacket_ServerStart
    wire::PutFrameLength(start, wire::kServerHeaderSize);
    wire::EncodeServerHeader(s, start + wire::kFramePrefixSize);
    WriteAll(control_, start, sizeof(start));
    std::vector<uint8_t> datagram(static_cast<size_t>(packetsize_), wire::kFiller);
    const double per_us = static_cast<double>(rate_) / 8.0 / packetsize_ / 1e6;
    const int64_t t0 = getTimeUS();
    uint64_t sent = 0;
    for (int64_t step = 1; !stop_.load(); ++step) {
      SleepUntilUs(t0 + step * 1000);
      const uint64_t due = static_cast<uint64_t>(per_us * static_cast<double>(getTimeUS() - t0));
      for (; sent < due; ++sent) {
        const int64_t at = getTimeUS();
        if (sendto(udp_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&client),
                   length) > 0)
          log_.Add(datagram.size(), at);
      }
    }
  }

  const int64_t rate_;
  const int packetsize_;
  int listen_ = -1;
  int udp_ = -1;
  int control_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  ByteLog log_;
  std::thread thread_;
};

}  // namespace varno_testing

#endif  // VARNO_ENGINE_TESTING_PACED_PEER_H_
