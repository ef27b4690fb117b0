// Rate caps of the transfer libraries, held by the libraries themselves: each
// capped transfer has a token bucket, and its data callback (write for a
// download, read for an upload) pauses it (CURL_WRITEFUNC_PAUSE,
// CURL_READFUNC_PAUSE) as soon as it has passed more than its rate allows.
// The loop that drives the group resumes every paused transfer when its
// bucket is ready again (curl_easy_pause), so the bytes a transfer moves in
// any second stay within a few hundredths of its rate, where
// libcurl's own limiter reads up to a hundred buffers at once and then
// pauses for seconds.
//
//   xfer::Pacer pacer;
//   pacer.PaceDownload(h, 256000, &Discard, nullptr);   // before adding h
//   ... loop: curl_multi_poll(multi, nullptr, 0, pacer.WaitMs(10), nullptr);
//             pacer.ResumeDue(); curl_multi_perform(multi, &running); ...
//   pacer.Forget(h);                                     // before removing h
//
// Threads: one Pacer per transfer group, used only by the thread that drives
// the group (the data callbacks run inside its libcurl calls).
#ifndef VARNO_TRANSFER_COMMON_PACER_H_
#define VARNO_TRANSFER_COMMON_PACER_H_

#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace xfer {

// Microseconds of the monotonic clock.
int64_t SteadyMicros();

// Token bucket of one transfer. A block passes whenever the bucket is not in
// debt, and may take it into debt; the debt is paid back at `rate` bytes per
// second. Savings are kept up to `burst` bytes, so after a hold-up at most
// that much passes beyond the rate.
class TokenBucket {
 public:
  // `rate` bytes per second (> 0), savings up to `burst` bytes.
  TokenBucket(int64_t rate, int64_t burst, int64_t now_us);

  // True when the bucket is out of debt at `now_us`.
  bool Ready(int64_t now_us);
  void Take(int64_t bytes) { tokens_ -= static_cast<double>(bytes); }
  // Takes `bytes` at `now_us`, after the savings up to then.
  void TakeAt(int64_t now_us, int64_t bytes) {
    Ready(now_us);
    Take(bytes);
  }
  // The first moment (microseconds) at which Ready holds again.
  int64_t ReadyAtUs() const;

 private:
  const double bytes_per_us_;
  const double burst_;
  double tokens_ = 0;
  int64_t last_us_;
};

// Per-transfer rate cap in bytes per second for a whole-test cap of
// `bandwidth_kbps` (units of 1024 bits per second) split over `transfers`:
// bandwidth x 0.125 / transfers, narrowed to float, truncated to whole KiB/s,
// times 1024. 0 (no cap) when the bandwidth is not above 0 or there are no
// transfers. The HTTP and FTP libraries' caps.
int64_t PerTransferCap(int32_t bandwidth_kbps, int32_t transfers);

// Block size for a transfer capped at `rate` bytes per second: 5 ms worth,
// at least 1024 bytes (libcurl's smallest receive buffer) and at most
// 102400 (the receive buffer of an uncapped transfer). A download's byte
// count moves one block at a time, so a reading taken at any moment is at
// most 0.5 % of a second off the cap's line (at rates up to 20 MB/s).
long PacedBlockSize(int64_t rate);

class Pacer {
 public:
  Pacer();
  ~Pacer();
  Pacer(const Pacer&) = delete;
  Pacer& operator=(const Pacer&) = delete;

  // Caps download `handle` at `rate` bytes per second (> 0): sets its write
  // function and data, and its receive buffer to PacedBlockSize. `write`
  // with `data` gets every block the pacer lets through.
  void PaceDownload(CURL* handle, int64_t rate, curl_write_callback write, void* data);
  // Caps upload `handle`: sets its read function and data; `read` with
  // `data` is asked for at most PacedBlockSize bytes at a time.
  void PaceUpload(CURL* handle, int64_t rate, curl_read_callback read, void* data);
  // The handle leaves the group (or is released); unknown handles are ignored.
  void Forget(CURL* handle);

  // Resumes every paused transfer whose bucket is ready. Libcurl may deliver
  // held data to the write function before this returns.
  void ResumeDue();
  // How long the group may wait before the next resume is due: `max_ms`
  // when nothing is paused, else the time left, rounded up, within
  // 0..max_ms.
  int WaitMs(int max_ms) const;
  size_t paused_count() const;

 private:
  struct Lane;
  static size_t WriteHook(char* data, size_t size, size_t count, void* lane);
  static size_t ReadHook(char* buffer, size_t size, size_t count, void* lane);

  std::vector<std::unique_ptr<Lane>> lanes_;
};

}  // namespace xfer

#endif  // VARNO_TRANSFER_COMMON_PACER_H_
