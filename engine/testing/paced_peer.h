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
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/base/tcp_acked.h"
#include "engine/base/ts_clock.h"
#include "engine/records/wire.h"
#include "engine/testing/loopback_peer.h"

namespace testing_peer {

// Cumulative bytes over time, from any thread.
class ByteLog {
 public:
  // `at_us`: for a sender the time before the send began (nothing can
  // arrive earlier), for a receiver the time the bytes were read.
  void Add(uint64_t bytes, int64_t at_us) {
    const int64_t now = at_us;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_total += bytes;
    m_events.emplace_back(now, m_total);
  }
  // Bytes logged by the middle of millisecond `ms` (the engine's stamps are
  // whole milliseconds, taken somewhere inside them).
  uint64_t At(int64_t ms) const {
    const int64_t us = ms * 1000 + 500;
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = std::upper_bound(
        m_events.begin(), m_events.end(), us,
        [](int64_t t, const std::pair<int64_t, uint64_t>& e) { return t < e.first; });
    return it == m_events.begin() ? 0 : std::prev(it)->second;
  }
  uint64_t Between(int64_t from_ms, int64_t to_ms) const { return At(to_ms) - At(from_ms); }

 private:
  mutable std::mutex m_mutex;
  uint64_t m_total = 0;
  std::vector<std::pair<int64_t, uint64_t>> m_events;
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
    m_listen = ListenOn(address, 0, &m_port, receive_buffer);
  }
  virtual ~TcpServer() { Stop(); }
  int port() const { return m_port; }
  int accepted() const { return m_accepted.load(); }
  bool stopping() const { return m_stop.load(); }

 protected:
  void Run() {
    m_acceptor = std::thread([this] { AcceptLoop(); });
  }
  void Stop() {
    if (m_stop.exchange(true)) return;
    if (m_acceptor.joinable()) m_acceptor.join();
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      for (int fd : m_fds) shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : m_threads) t.join();
    for (int fd : m_fds) close(fd);
    if (m_listen >= 0) close(m_listen);
  }
  virtual void Serve(int fd) = 0;
  // Closes `fd` at once instead of at the end.
  void CloseNow(int fd) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = std::find(m_fds.begin(), m_fds.end(), fd);
    if (it == m_fds.end()) return;
    m_fds.erase(it);
    close(fd);
  }

 private:
  void AcceptLoop() {
    while (!m_stop.load()) {
      pollfd p = {m_listen, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      m_accepted.fetch_add(1);
      std::lock_guard<std::mutex> lock(m_mutex);
      m_fds.push_back(fd);
      m_threads.emplace_back([this, fd] { Serve(fd); });
    }
  }

  int m_listen = -1;
  int m_port = 0;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_accepted{0};
  std::mutex m_mutex;
  std::vector<int> m_fds;
  std::vector<std::thread> m_threads;
  std::thread m_acceptor;
};

// TCP download source: `bits_per_second` on every connection. Two logs
// bracket what reached the engine by any instant: `log` (sent, stamped
// before each send: nothing arrives earlier) from above, `acked` (what the
// engine's side acknowledged, read once a step and stamped after the read)
// from below. Under load the loopback itself can hold bytes for a while
// between the two, and the truth lies between them.
class PacedTcpSource : public TcpServer {
 public:
  explicit PacedTcpSource(int64_t bits_per_second) : m_rate(bits_per_second) { Run(); }
  ~PacedTcpSource() override { Stop(); }
  const ByteLog& log() const { return m_log; }
  const ByteLog& acked() const { return m_acked; }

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
          static_cast<uint64_t>(static_cast<double>(m_rate) / 8.0 * (getTimeUS() - t0) / 1e6);
      while (sent < due && !stopping()) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(due - sent, chunk.size()));
        const int64_t at = getTimeUS();
        ssize_t w = send(fd, chunk.data(), n, MSG_NOSIGNAL);
        if (w <= 0) return;  // the engine closed the connection
        sent += static_cast<uint64_t>(w);
        m_log.Add(static_cast<uint64_t>(w), at);
      }
      int64_t now_acked = ts::TcpBytesAcked(fd);
      if (now_acked > acked) {
        m_acked.Add(static_cast<uint64_t>(now_acked - acked), getTimeUS());
        acked = now_acked;
      }
    }
  }

  const int64_t m_rate;
  ByteLog m_log;
  ByteLog m_acked;
};

// TCP upload peer.
class TcpSink : public TcpServer {
 public:
  enum class Mode { kRead, kNeverRead, kResetAfterHello };
  explicit TcpSink(Mode mode, int receive_buffer = 0)
      : TcpServer("127.0.0.1", receive_buffer), m_mode(mode) {
    Run();
  }
  ~TcpSink() override { Stop(); }
  const ByteLog& log() const { return m_log; }

 private:
  void Serve(int fd) override {
    if (m_mode == Mode::kNeverRead) {
      while (!stopping()) usleep(20000);
      return;
    }
    if (m_mode == Mode::kResetAfterHello) {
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
      m_log.Add(static_cast<uint64_t>(r), getTimeUS());
    }
  }

  const Mode m_mode;
  ByteLog m_log;
};

// UDP download source on 127.0.0.2: the TCP control port and the UDP port
// have the same number. `bits_per_second` of `packetsize`-byte datagrams.
class PacedUdpSource {
 public:
  PacedUdpSource(int64_t bits_per_second, int packetsize)
      : m_rate(bits_per_second), m_packetsize(packetsize) {
    // A TCP port whose number is also free for UDP on the same address.
    for (int attempt = 0; attempt < 20 && m_udp < 0; ++attempt) {
      m_listen = ListenOn("127.0.0.2", 0, &m_port);
      if (m_listen < 0) continue;
      m_udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in in{};
      in.sin_family = AF_INET;
      in.sin_port = htons(static_cast<uint16_t>(m_port));
      inet_pton(AF_INET, "127.0.0.2", &in.sin_addr);
      if (bind(m_udp, reinterpret_cast<sockaddr*>(&in), sizeof(in)) != 0) {
        close(m_udp);
        close(m_listen);
        m_udp = m_listen = -1;
      }
    }
    m_thread = std::thread([this] { Serve(); });
  }
  ~PacedUdpSource() {
    m_stop.store(true);
    if (m_thread.joinable()) m_thread.join();
    if (m_control >= 0) close(m_control);
    if (m_udp >= 0) close(m_udp);
    if (m_listen >= 0) close(m_listen);
  }
  int port() const { return m_port; }
  const ByteLog& log() const { return m_log; }

 private:
  void Serve() {
    pollfd p = {m_listen, POLLIN, 0};
    while (!m_stop.load() && poll(&p, 1, 50) <= 0) {
    }
    if (m_stop.load()) return;
    m_control = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
    std::vector<uint8_t> hello;
    wire::ClientPacketHeader h;
    if (!ReadFrame(m_control, &hello, 10000) ||
        !wire::DecodeClientHeader(hello.data(), hello.size(), &h))
      return;
    // The client's address, from its first response datagram.
    sockaddr_in client{};
    socklen_t length = sizeof(client);
    uint8_t response[2048];
    pollfd u = {m_udp, POLLIN, 0};
    while (!m_stop.load() && poll(&u, 1, 50) <= 0) {
    }
    if (m_stop.load() || recvfrom(m_udp, response, sizeof(response), 0,
                                  reinterpret_cast<sockaddr*>(&client), &length) < 0)
      return;
    uint8_t start[wire::kFramePrefixSize + wire::kServerHeaderSize] = {};
    wire::ServerPacketHeader s;
    s.messageId = h.clientId;
    s.command = 5;  // EPacket_ServerStart
    wire::PutFrameLength(start, wire::kServerHeaderSize);
    wire::EncodeServerHeader(s, start + wire::kFramePrefixSize);
    WriteAll(m_control, start, sizeof(start));
    std::vector<uint8_t> datagram(static_cast<size_t>(m_packetsize), wire::kFiller);
    const double per_us = static_cast<double>(m_rate) / 8.0 / m_packetsize / 1e6;
    const int64_t t0 = getTimeUS();
    uint64_t sent = 0;
    for (int64_t step = 1; !m_stop.load(); ++step) {
      SleepUntilUs(t0 + step * 1000);
      const uint64_t due = static_cast<uint64_t>(per_us * static_cast<double>(getTimeUS() - t0));
      for (; sent < due; ++sent) {
        const int64_t at = getTimeUS();
        if (sendto(m_udp, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&client),
                   length) > 0)
          m_log.Add(datagram.size(), at);
      }
    }
  }

  const int64_t m_rate;
  const int m_packetsize;
  int m_listen = -1;
  int m_udp = -1;
  int m_control = -1;
  int m_port = 0;
  std::atomic<bool> m_stop{false};
  ByteLog m_log;
  std::thread m_thread;
};

// A free UDP port on every address (the engine's data socket binds it).
inline int FreeUdpPort() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof(in));
  socklen_t len = sizeof(in);
  getsockname(fd, reinterpret_cast<sockaddr*>(&in), &len);
  close(fd);
  return ntohs(in.sin_port);
}

}  // namespace testing_peer

#endif  // VARNO_ENGINE_TESTING_PACED_PEER_H_
