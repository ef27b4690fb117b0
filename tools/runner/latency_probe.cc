/*
 * Times TCP handshakes and reduces a series of them to summary figures. HandshakeMs does the
 * measuring for both modes: IdleLatency calls it in a loop on the caller's thread, while
 * LoadedProbe calls it from a background thread and can read the kernel's state of the test's
 * connections after each one. That thread appends to two vectors under a mutex, and readers get
 * copies. Both modes end in Summarise, which expects the series in the order taken.
 */
#include "tools/runner/latency_probe.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>

#include "tools/runner/socket_diag.h"

namespace runner {
namespace {

// Wall time, so that samples can be matched with report times taken outside this class; durations
// use MonotonicMs, which a clock adjustment cannot bend.
int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double MonotonicMs() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The socket is non-blocking, so connect normally returns at once with EINPROGRESS and poll bounds
// the wait. When no socket can be made, the early return leaves local_port unwritten, which is why
// Run sets its port to 0 first.
double HandshakeMs(const sockaddr_in& server, int timeout_ms, uint16_t* local_port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const double start = MonotonicMs();
  double rtt = -1;
  int rc = connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof(server));
  if (rc == 0) {
    rtt = MonotonicMs() - start;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int so_error = 0;
    socklen_t length = sizeof(so_error);
    // A refused connect also makes the socket ready, so poll returning 1 is not yet success:
    // SO_ERROR has to be 0 as well.
    if (poll(&p, 1, timeout_ms) == 1 &&
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &length) == 0 && so_error == 0) {
      rtt = MonotonicMs() - start;
    }
  }
  // The port has to be read before close, while the descriptor still names the socket.
  if (local_port != nullptr) {
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    *local_port = getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0
                      ? ntohs(local.sin_port)
                      : 0;
  }
  close(fd);
  return rtt;
}

// For 10, -1, 30, 20, 40 the failure is skipped and 30 is compared with 10: changes of 20, 10 and
// 20 give a jitter of 50 / 3. Sorted, the middle pair 20 and 30 gives a median of 25 and an rpm of
// 60000 / 25 = 2400.
LatencyFigures Summarise(const std::vector<double>& rtts_ms) {
  LatencyFigures f;
  std::vector<double> ok;
  double change = 0;
  for (double r : rtts_ms) {
    if (r < 0) {
      ++f.failed;
      continue;
    }
    if (!ok.empty()) change += std::fabs(r - ok.back());
    ok.push_back(r);
  }
  f.count = static_cast<int>(ok.size());
  if (ok.empty()) return f;
  f.jitterMs = ok.size() > 1 ? change / static_cast<double>(ok.size() - 1) : 0;
  // Sorting destroys the order taken, so the jitter has to be complete by here.
  std::sort(ok.begin(), ok.end());
  f.minMs = ok.front();
  const size_t mid = ok.size() / 2;
  f.medianMs = ok.size() % 2 == 1 ? ok[mid] : (ok[mid - 1] + ok[mid]) / 2;
  f.rpm = f.medianMs > 0 ? 60000.0 / f.medianMs : 0;
  return f;
}

LatencyFigures IdleLatency(const sockaddr_in& server, int count, int gap_ms, int timeout_ms) {
  std::vector<double> rtts;
  int failed_in_a_row = 0;
  for (int i = 0; i < count && failed_in_a_row < 2; ++i) {
    if (i > 0) usleep(static_cast<useconds_t>(gap_ms) * 1000);
    rtts.push_back(HandshakeMs(server, timeout_ms));
    // A success resets the run, so scattered failures do not end the series early.
    failed_in_a_row = rtts.back() < 0 ? failed_in_a_row + 1 : 0;
  }
  return Summarise(rtts);
}

LoadedProbe::LoadedProbe(const sockaddr_in& server, int every_ms, int timeout_ms, bool read_states)
    : server_(server), every_ms_(every_ms), timeout_ms_(timeout_ms), read_states_(read_states) {}

// A std::thread destroyed while still joinable terminates the program, so the join has to come
// first.
LoadedProbe::~LoadedProbe() { Stop(); }

void LoadedProbe::Start() {
  // A second Start while the thread runs does nothing. After Stop the probe can start again, and
  // new samples join the earlier ones.
  if (thread_.joinable()) return;
  {
    ts::MutexLock lock(&mutex_);
    stop_ = false;
  }
  thread_ = std::thread(&LoadedProbe::Run, this);
}

void LoadedProbe::Stop() {
  {
    ts::MutexLock lock(&mutex_);
    // Set under the mutex so that Run cannot check stop_, miss the notification and then sleep on.
    // The lock is released before the join because Run needs it to finish; the join may last as
    // long as a handshake in progress.
    stop_ = true;
  }
  wake_.NotifyAll();
  if (thread_.joinable()) thread_.join();
}

void LoadedProbe::Run() {
  auto next = std::chrono::steady_clock::now();
  while (true) {
    const int64_t at = WallMs();
    uint16_t port = 0;
    const double rtt = HandshakeMs(server_, timeout_ms_, &port);
    // Stamped after the handshake and just before the counters are read, so it can be later than
    // the sample's own time by the whole handshake.
    State state{WallMs(), 0, -1, -1, 0, 0};
    std::vector<TcpSocketState> sockets;
    const bool read = read_states_ && ReadTcpStates(server_, &sockets);
    if (read && !sockets.empty()) {
      double rtt_sum = 0, rcv_sum = 0;
      int rcv_count = 0;
      for (const TcpSocketState& s : sockets) {
        rtt_sum += s.rttUs / 1000.0;
        // A socket without a receive estimate is left out of that mean, which stays -1 when no
        // socket has one.
        if (s.rcvRttUs > 0) {
          rcv_sum += s.rcvRttUs / 1000.0;
          ++rcv_count;
        }
        state.retransmits += s.totalRetrans;
        state.cwnd += s.cwnd;
      }
      state.sockets = static_cast<int>(sockets.size());
      state.rttMs = rtt_sum / static_cast<double>(sockets.size());
      if (rcv_count > 0) state.rcvRttMs = rcv_sum / rcv_count;
    }
    ts::MutexLock lock(&mutex_);
    samples_.push_back(Sample{at, rtt, port});
    // Once connections have been seen, an empty reading is dropped, so the last totals stay in
    // place after the connections close. A failed read stores nothing.
    if (state.sockets > 0) {
      states_.push_back(state);
    } else if (read && (states_.empty() || states_.back().sockets == 0)) {
      // None of the test's connections is open yet: the last such reading
      // is where their counts start from (a connection's counters start at
      // 0), so a first interval that begins before the first connection
      // still has its retransmits.
      states_.assign(1, state);
    }
    // The deadline advances from the previous deadline, not from now, so handshake time does not
    // stretch the period. After a slow handshake the next ones follow without a pause until the
    // schedule is caught up.
    next += std::chrono::milliseconds(every_ms_);
    if (wake_.WaitUntil(lock, next, [this]() REQUIRES(mutex_) { return stop_; })) return;
  }
}

std::vector<LoadedProbe::Sample> LoadedProbe::Samples() const {
  ts::MutexLock lock(&mutex_);
  return samples_;
}

std::vector<LoadedProbe::State> LoadedProbe::States() const {
  ts::MutexLock lock(&mutex_);
  return states_;
}

LatencyFigures LoadedProbe::Figures(int64_t from_ms, int64_t to_ms) const {
  std::vector<double> rtts;
  // Samples returns a copy, so the probe thread is not held up while the figures are worked out.
  for (const Sample& s : Samples()) {
    if (s.atMs >= from_ms && s.atMs < to_ms) rtts.push_back(s.rttMs);
  }
  return Summarise(rtts);
}

}  // namespace runner
