/*
 * Streams filler bytes to one client as fast as the session's cap, the server's egress budget and
 * the socket allow, and returns the reason it ended. Each round asks the limiter for an allowance,
 * waits for the socket or a stop, handles client messages, then takes egress bytes and sends. Only
 * bytes the socket accepted are charged to the limiter; the rest of the egress grant is handed
 * back.
 */
#include "tools/server/tcp_download_mode.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "tools/server/egress_budget.h"
#include "tools/server/rate_limiter.h"
#include "tools/server/server_log.h"
#include "tools/server/session_io.h"
#include "tools/server/tcp_sender_state.h"

namespace server {
namespace {

// Reads what the client sent; "client-stop" once its stop message is in.
std::string TakeClientMessages(wire::FrameScanner* scanner, const uint8_t* data, size_t n,
                               std::vector<wire::FrameScanner::Frame>* frames) {
  // Noted while the rest of the data is still scanned, so a bad frame in the same read takes
  // precedence over the stop.
  bool stop = false;
  const bool ok = ScanFrames(scanner, data, n, frames, [&](const wire::FrameScanner::Frame& f) {
    wire::ClientPacketHeader h;
    if (wire::DecodeClientHeader(f.head, f.headBytes, &h) && h.type == wire::EPacket_ClientStop)
      stop = true;
  });
  if (!ok) return "bad-frame";
  return stop ? "client-stop" : "";
}

// The sender's TCP state once a second in the log and the histograms, and
// its last reading when the session ends.
class SenderStateLog {
 public:
  explicit SenderStateLog(Session& session) : session_(session), next_ms_(NowMs() + 1000) {}
  // Runs on every return from Serve, so the descriptor must still be open then; closing it is left
  // to code after Serve.
  ~SenderStateLog() {
    if (session_.tcpStates != nullptr)
      session_.tcpStates->AddSessionEnd(ReadTcpSenderState(session_.fd));
  }
  void Tick(int64_t now_ms) {
    if (now_ms < next_ms_) return;
    // Set before the reading, so a failed one is not retried until a second later, and seconds
    // missed are not made up.
    next_ms_ = now_ms + 1000;
    const TcpSenderState s = ReadTcpSenderState(session_.fd);
    if (!s.ok) return;
    SessionLog(&session_.stats->log, "conn %d tcp %s\n", session_.stats->id,
               FormatTcpSenderState(s).c_str());
    // Independent of the log budget: the histograms get the reading even when its line was
    // dropped.
    if (session_.tcpStates != nullptr) session_.tcpStates->AddReading(s);
  }

 private:
  Session& session_;
  int64_t next_ms_;
};

}  // namespace

std::string TcpDownloadMode::Serve(Session& session) {
  // The stream's content is not looked at by the client; filler bytes.
  static const std::vector<uint8_t> kStream(kIoBufferSize, wire::kFiller);
  std::vector<uint8_t> in(kControlBufferSize);
  wire::FrameScanner scanner;
  std::vector<wire::FrameScanner::Frame> frames;
  std::string end;
  RateLimiter limiter(TcpDownloadCapBps(*session.options));
  const int64_t deadline = SessionDeadline(session);
  Progress progress(session);
  bool budget_spent = false;  // the server's egress budget: wait a ms
  SenderStateLog state_log(session);
  while (true) {
    const int64_t now = NowMs();
    state_log.Tick(now);
    int64_t left = deadline - now;
    if (left <= 0) return "deadline";
    // With an allowance of 0 the wait below does not ask for writability; a writable socket would
    // otherwise end it at once and the loop would spin.
    size_t allowed = budget_spent ? 0 : limiter.Allow(kStream.size());
    // A client that reads nothing leaves the stream stuck in its socket.
    if (allowed == 0) progress.Moved(now);
    // Pauses forced by the server's own limits were counted as progress just above, so they cannot
    // end a session as idle.
    if (progress.Stalled(now)) return "idle";
    // While sending is allowed, waking at least once a second keeps the TCP readings and the idle
    // check going. Otherwise it waits for the limiter, at least 1 ms to avoid spinning. The time
    // left caps all three: with 300 ms to go, 1000 becomes 300.
    int timeout = static_cast<int>(
        std::min<int64_t>(left, allowed > 0    ? 1000
                                : budget_spent ? 1
                                               : std::max(1, limiter.MsUntilAllowed())));
    budget_spent = false;
    Readiness ready = WaitSession(session, true, allowed > 0, timeout);
    if (ready.stop) return "server-stop";
    if (ready.readable) {
      size_t n = 0;
      end = ReadSome(session.fd, in.data(), in.size(), &n);
      if (!end.empty()) return end;
      session.stats->received.fetch_add(static_cast<int64_t>(n));
      end = TakeClientMessages(&scanner, in.data(), n, &frames);
      if (!end.empty()) return end;
    }
    if (ready.writable && allowed > 0 && session.egress != nullptr) {
      // Taken only once the socket is writable, so a client that does not read holds no share of
      // the budget. The grant may be smaller than asked; 0 makes the next round pause.
      allowed = session.egress->Take(allowed);
      budget_spent = allowed == 0;
    }
    if (ready.writable && allowed > 0) {
      // May accept only part and does not block. MSG_NOSIGNAL turns a closed peer into EPIPE
      // instead of a signal that would end the process.
      ssize_t n = send(session.fd, kStream.data(), allowed, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (session.egress != nullptr)
        session.egress->Return(allowed - static_cast<size_t>(std::max<ssize_t>(n, 0)));
      if (n > 0) {
        // Reads the clock again because the wait may have lasted up to a second since `now`.
        progress.Moved(NowMs());
        session.stats->sent.fetch_add(n);
        limiter.Consume(static_cast<size_t>(n));
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return errno == EPIPE || errno == ECONNRESET ? "peer-closed" : "peer-error";
      }
    }
  }
}

}  // namespace server
