#include "tools/server/tcp_upload_mode.h"

#include <algorithm>
#include <vector>

#include "tools/server/rate_limiter.h"
#include "tools/server/session_io.h"

namespace server {

std::string TcpUploadMode::Serve(Session& session) {
  std::vector<uint8_t> buffer(UploadBufferSize(session));
  // Frames are followed by their lengths only (one step per frame); the
  // bodies are discarded unread.
  wire::FrameScanner scanner;
  std::vector<wire::FrameScanner::Frame> frames;
  RateLimiter limiter(session.options->rateCapBps);
  const int64_t deadline = SessionDeadline(session);
  Progress progress(session);
  while (true) {
    const int64_t now = NowMs();
    int64_t left = deadline - now;
    if (left <= 0) return "deadline";
    size_t allowed = limiter.Allow(buffer.size());
    if (allowed == 0) progress.Moved(now);
    if (progress.Stalled(now)) return "idle";
    int timeout = static_cast<int>(
        std::min<int64_t>(left, allowed > 0 ? 1000 : std::max(1, limiter.MsUntilAllowed())));
    Readiness ready = WaitSession(session, allowed > 0, false, timeout);
    if (ready.stop) return "server-stop";
    if (!ready.readable || allowed == 0) continue;
    size_t n = 0;
    std::string end = ReadSome(session.fd, buffer.data(), allowed, &n);
    if (!end.empty()) return end;
    session.stats->received.fetch_add(static_cast<int64_t>(n));
    if (n > 0) progress.Moved(NowMs());
    limiter.Consume(n);
    if (!ScanFrames(&scanner, buffer.data(), n, &frames, [](const wire::FrameScanner::Frame&) {}))
      return "bad-frame";
  }
}

}  // namespace server
