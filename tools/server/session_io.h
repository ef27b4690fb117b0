// Socket steps shared by the modes.
#ifndef VARNO_TOOLS_SERVER_SESSION_IO_H_
#define VARNO_TOOLS_SERVER_SESSION_IO_H_

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/server/mode.h"
#include "tools/server/stats.h"

namespace server {

// Size of the TCP download's stream buffer (one, shared by every session):
// large, so each system call moves a lot and the server is never the
// bottleneck.
constexpr size_t kIoBufferSize = 1 << 20;
// Reads of client messages on a control connection (headers and small
// records only).
constexpr size_t kControlBufferSize = 8 * 1024;
// The TCP upload's read buffer: 20 ms of the rate cap, else twice the
// client's send size, within 64 KiB .. 128 KiB (a read of 128 KiB moves
// several Gbit/s; a thousand sessions hold 128 MiB at most).
size_t UploadBufferSize(const Session& session);
// The cap of the UDP and pulse send rate in bit/s: --rate-cap and
// --max-rate, whichever is lower.
int64_t SendRateCapBps(const ServerOptions& options);

// The TCP download's cap in bit/s: --rate-cap, else --max-rate.
int64_t TcpDownloadCapBps(const ServerOptions& options);
// Waits until `bytes` of the server's egress budget are granted (at
// once when there is no budget); false when the server stops meanwhile.
bool AwaitEgress(const Session& session, size_t bytes);

// Absolute end of a session (ms since the epoch): time + nodataflowtimeout
// + grace seconds after now.
int64_t SessionDeadline(const Session& session);

// Feeds `n` bytes to `scanner` a slice at a time and calls `on_frame` for
// each completed frame. `frames` (the caller's, reused) holds one slice's
// frames at most, so a stream of empty 4-byte frames costs no memory
// however long it runs. False on a bad frame.
constexpr size_t kScanSlice = 1024;
template <typename OnFrame>
bool ScanFrames(wire::FrameScanner* scanner, const uint8_t* data, size_t n,
                std::vector<wire::FrameScanner::Frame>* frames, OnFrame on_frame) {
  if (frames->capacity() < kScanSlice / wire::kFramePrefixSize)
    frames->reserve(kScanSlice / wire::kFramePrefixSize);
  for (size_t at = 0; at < n; at += kScanSlice) {
    frames->clear();
    if (!scanner->Feed(data + at, std::min(kScanSlice, n - at), frames)) return false;
    for (const auto& f : *frames) on_frame(f);
  }
  frames->clear();
  return true;
}

// A session's clock of progress: the session ends ("idle") once nothing
// has moved for --idle-timeout, so a client cannot hold a slot (and its
// socket buffers) by doing nothing until time + no-data time-out + grace.
class Progress {
 public:
  explicit Progress(const Session& session)
      : idle_ms_(static_cast<int64_t>(session.options->idleTimeoutSeconds) * 1000),
        last_ms_(NowMs()) {}
  void Moved(int64_t now_ms) { last_ms_ = std::max(last_ms_, now_ms); }
  bool Stalled(int64_t now_ms) const { return now_ms - last_ms_ >= idle_ms_; }

 private:
  const int64_t idle_ms_;
  int64_t last_ms_;
};

// Result of waiting for the socket and the server's stop descriptor.
struct Readiness {
  bool stop = false;
  bool readable = false;  // also set on hang-up or error, so recv reports it
  bool writable = false;
};
Readiness WaitSession(const Session& session, bool want_read, bool want_write, int timeout_ms);

// Reads what is there; "" while the connection is fine, else the end reason
// ("peer-closed", "peer-reset", "peer-error"). `*n` is the count (0 when
// nothing was there).
std::string ReadSome(int fd, uint8_t* buffer, size_t size, size_t* n);

// Monotonic clock in nanoseconds, and a sleep until such a time (for
// sending on an absolute schedule).
int64_t MonoNs();
void SleepUntilNs(int64_t due);

}  // namespace server

#endif  // VARNO_TOOLS_SERVER_SESSION_IO_H_
