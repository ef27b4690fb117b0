#include "transfer/common/pacer.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace xfer {

int64_t SteadyMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

TokenBucket::TokenBucket(int64_t rate, int64_t burst, int64_t now_us)
    : bytes_per_us_(static_cast<double>(rate) / 1e6),
      burst_(static_cast<double>(burst)),
      last_us_(now_us) {}

bool TokenBucket::Ready(int64_t now_us) {
  if (now_us > last_us_) {
    tokens_ = std::min(burst_, tokens_ + bytes_per_us_ * static_cast<double>(now_us - last_us_));
    last_us_ = now_us;
  }
  return tokens_ >= 0;
}

int64_t TokenBucket::ReadyAtUs() const {
  const double debt = -tokens_;
  if (debt <= 0) return last_us_;
  return last_us_ + static_cast<int64_t>(std::ceil(debt / bytes_per_us_));
}

int64_t PerTransferCap(int32_t bandwidth_kbps, int32_t transfers) {
  if (bandwidth_kbps <= 0 || transfers <= 0) return 0;
  const float kib_per_second = static_cast<float>(bandwidth_kbps * 0.125 / transfers);
  return static_cast<int64_t>(kib_per_second) * 1024;
}

long PacedBlockSize(int64_t rate) {
  constexpr int64_t kMin = 1024;
  constexpr int64_t kMax = 102400;
  return static_cast<long>(std::clamp<int64_t>(rate / 200, kMin, kMax));
}

struct Pacer::Lane {
  Lane(CURL* h, int64_t rate)
      : handle(h), bucket(rate, Savings(rate), SteadyMicros()), block(PacedBlockSize(rate)) {}
  // What a transfer may save up while it is held back (a late resume, a
  // thread that was not scheduled, a slow server): 30 ms worth, at least a
  // block. A short hold-up is made up within the same second; a second
  // never gets more than its share plus these savings.
  static int64_t Savings(int64_t rate) {
    return std::max<int64_t>(rate * 3 / 100, PacedBlockSize(rate));
  }
  CURL* handle;
  TokenBucket bucket;
  const long block;
  curl_write_callback write = nullptr;
  curl_read_callback read = nullptr;
  void* data = nullptr;
  bool paused = false;
  int64_t charged = 0;  // download: libcurl's count when the bucket last took it
};

Pacer::Pacer() = default;
Pacer::~Pacer() = default;

void Pacer::PaceDownload(CURL* handle, int64_t rate, curl_write_callback write, void* data) {
  auto lane = std::make_unique<Lane>(handle, rate);
  lane->write = write;
  lane->data = data;
  curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, lane->block);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &WriteHook);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, lane.get());
  lanes_.push_back(std::move(lane));
}

void Pacer::PaceUpload(CURL* handle, int64_t rate, curl_read_callback read, void* data) {
  auto lane = std::make_unique<Lane>(handle, rate);
  lane->read = read;
  lane->data = data;
  curl_easy_setopt(handle, CURLOPT_READFUNCTION, &ReadHook);
  curl_easy_setopt(handle, CURLOPT_READDATA, lane.get());
  lanes_.push_back(std::move(lane));
}

void Pacer::Forget(CURL* handle) {
  lanes_.erase(
      std::remove_if(lanes_.begin(), lanes_.end(),
                     [handle](const std::unique_ptr<Lane>& l) { return l->handle == handle; }),
      lanes_.end());
}

void Pacer::ResumeDue() {
  const int64_t now = SteadyMicros();
  for (size_t i = 0; i < lanes_.size(); ++i) {
    Lane& lane = *lanes_[i];
    if (!lane.paused || !lane.bucket.Ready(now)) continue;
    // Cleared first: the hook may pause the transfer again from inside.
    lane.paused = false;
    curl_easy_pause(lane.handle, CURLPAUSE_CONT);
  }
}

int Pacer::WaitMs(int max_ms) const {
  int64_t wait_us = static_cast<int64_t>(max_ms) * 1000;
  const int64_t now = SteadyMicros();
  for (const std::unique_ptr<Lane>& lane : lanes_) {
    if (lane->paused) wait_us = std::min(wait_us, lane->bucket.ReadyAtUs() - now);
  }
  if (wait_us <= 0) return 0;
  return static_cast<int>((wait_us + 999) / 1000);
}

size_t Pacer::paused_count() const {
  return static_cast<size_t>(std::count_if(
      lanes_.begin(), lanes_.end(), [](const std::unique_ptr<Lane>& l) { return l->paused; }));
}

size_t Pacer::WriteHook(char* data, size_t size, size_t count, void* lane_data) {
  auto* lane = static_cast<Lane*>(lane_data);
  // Libcurl counts a read (its download count, which the reports show) before
  // it hands the data over, in pieces of at most 16 kB, and hands over again
  // what it held while paused. Every byte is charged once, when libcurl has
  // read it; a piece passes only when all that libcurl has read is paid for.
  // So the count moves one read at a time, one read per block's worth of
  // time, and the pause lasts until the read is paid.
  const int64_t now = SteadyMicros();
  curl_off_t read = 0;
  if (curl_easy_getinfo(lane->handle, CURLINFO_SIZE_DOWNLOAD_T, &read) == CURLE_OK) {
    // A new file of a wildcard transfer starts its count again.
    if (read < lane->charged) lane->charged = read;
    lane->bucket.TakeAt(now, read - lane->charged);
    lane->charged = read;
  }
  if (!lane->bucket.Ready(now)) {
    lane->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  return lane->write(data, size, count, lane->data);
}

size_t Pacer::ReadHook(char* buffer, size_t size, size_t count, void* lane_data) {
  auto* lane = static_cast<Lane*>(lane_data);
  if (!lane->bucket.Ready(SteadyMicros())) {
    lane->paused = true;
    return CURL_READFUNC_PAUSE;
  }
  const size_t wanted = std::min(size * count, static_cast<size_t>(lane->block));
  const size_t given = lane->read(buffer, 1, wanted, lane->data);
  if (given <= wanted) lane->bucket.Take(static_cast<int64_t>(given));
  return given;
}

}  // namespace xfer
