/*
 * Sums the client's upload datagrams by window and turns the sums into records for the session.
 * The receive thread files each datagram under its window number in open_; completing a window
 * moves its figures into done_ and total_ under the same mutex, and the session thread empties
 * done_ through TakeWindow or Take. Both see completed windows only, so a final record that is to
 * include windows still open needs CompleteOpen first.
 */
#include "tools/server/pulse_sink.h"

#include <algorithm>

#include "engine/base/coding.h"
#include "engine/records/wire.h"
#include "tools/server/stats.h"

namespace server {
namespace {

// Open windows kept at most; older ones (their end lost) are completed.
constexpr size_t kMaxOpenWindows = 4;
// Completed windows waiting for their record at most; a client that
// completes windows faster than their records leave (a window a datagram)
// has the newest ones merged into one, so the queue cannot grow with it.
constexpr size_t kMaxDone = 64;

}  // namespace

bool IsPulseFinish(const uint8_t* data, size_t available, uint32_t client_id) {
  if (available >= wire::kClientHeaderSize &&
      coding::GetU32(data + 24) == wire::EPacket_ClientFinish &&
      coding::GetU32(data + 12) == wire::kClientHeaderSize) {
    return true;
  }
  // Shifted: clientId at 4, length at 16, type at 28.
  return available >= wire::kClientHeaderSize + 4 && coding::GetU32(data + 4) == client_id &&
         coding::GetU32(data + 16) == wire::kClientHeaderSize &&
         coding::GetU32(data + 28) == wire::EPacket_ClientFinish;
}

void PulseSink::OnDatagram(const Datagram& d) { OnDatagramAt(d, NowMs()); }

void PulseSink::OnDatagramAt(const Datagram& d, int64_t now_ms) {
  ts::MutexLock lock(&mutex_);
  const uint32_t type = d.header.type;
  const uint32_t number = d.header.reserved4;
  if (type == wire::EPacket_ClientResponse) {
    // The first response fixes the address; later ones are only counted, even from another
    // endpoint.
    if (counts_.responses++ == 0) address_ = d.from;
    return;
  }
  // Tested on the raw bytes ahead of the type filter below, because the shifted layout has its
  // type at offset 28, not 24.
  if (IsPulseFinish(d.data, d.available, client_id_)) {
    counts_.finished = true;
    return;
  }
  if (type != wire::EPacket_PulseStart && type != wire::EPacket_ClientPulseData &&
      type != wire::EPacket_PulseEnd) {
    return;
  }
  if (first_window_ms_ < 0) first_window_ms_ = now_ms;
  last_window_ms_ = now_ms;
  // A later window has begun: the earlier ones are over, whether or not
  // their ends arrived.
  while (!open_.empty() && open_.begin()->first < number) {
    CompleteLocked(open_.begin()->second);
    open_.erase(open_.begin());
  }
  // After the loop above, every open window is numbered `number` or higher, so they pile up only
  // when numbers arrive descending: with 6, 7, 8 and 9 open, a datagram of 5 closes 6.
  if (open_.find(number) == open_.end() && open_.size() >= kMaxOpenWindows) {
    CompleteLocked(open_.begin()->second);
    open_.erase(open_.begin());
  }
  Window& w = open_[number];
  if (w.lastMs >= 0) w.longestGapMs = std::max(w.longestGapMs, now_ms - w.lastMs);
  w.lastMs = now_ms;
  if (type == wire::EPacket_PulseStart) {
    ++counts_.starts;
    w.startUs = d.arrivalUs;
  } else if (type == wire::EPacket_ClientPulseData) {
    ++counts_.data;
    counts_.dataBytes += d.length;
    if (w.firstDataUs == 0) w.firstDataUs = d.arrivalUs;
    w.lastDataUs = d.arrivalUs;
    w.bytes += d.length;
    ++w.received;
    w.highest = std::max(w.highest, d.header.index);
  } else {
    ++counts_.ends;
    w.endUs = d.arrivalUs;
    // `w` refers into open_, so it must be summed before the erase destroys it.
    CompleteLocked(w);
    open_.erase(number);
  }
}

void PulseSink::CompleteLocked(const Window& w) {
  int64_t span_us = 0;
  if (w.startUs > 0 && w.endUs > 0) {
    span_us = w.endUs - w.startUs;
  } else if (w.received > 0) {
    span_us = w.lastDataUs - w.firstDataUs;
  }
  Sum window;
  window.bytes = w.bytes;
  window.ms = static_cast<uint64_t>(std::max<int64_t>(span_us, 0) / 1000);
  // Highest 10 with 8 received gives 10 expected, 2 lost; duplicates making 11 received raise
  // expected to 11, so the loss never goes negative.
  window.expected = std::max<uint64_t>(w.highest, w.received);
  window.received = w.received;
  total_.Add(window);
  // The 65th waiting window is added to the 64th entry, whose total is replaced, not added to,
  // since total_ already includes the window.
  if (done_.size() >= kMaxDone) {
    done_.back().window.Add(window);
    done_.back().total = total_;
    return;
  }
  done_.push_back(Done{window, total_});
}

bool PulseSink::Address(Endpoint* out) {
  ts::MutexLock lock(&mutex_);
  if (counts_.responses > 0) *out = address_;
  return counts_.responses > 0;
}

int64_t PulseSink::QuietMs(int64_t now_ms) {
  ts::MutexLock lock(&mutex_);
  return last_window_ms_ < 0 ? -1 : now_ms - last_window_ms_;
}

bool PulseSink::QuietlyDone(int64_t now_ms, int64_t time_ms) {
  ts::MutexLock lock(&mutex_);
  // With a first window at 5000, time_ms 10000 and the last datagram at 14000, this turns true at
  // 15500.
  return first_window_ms_ >= 0 && now_ms >= first_window_ms_ + time_ms &&
         now_ms - last_window_ms_ >= kDoneQuietMs;
}

void PulseSink::CompleteOpen() {
  ts::MutexLock lock(&mutex_);
  for (const auto& entry : open_) CompleteLocked(entry.second);
  open_.clear();
}

void PulseSink::CompleteQuiet(int64_t now_ms) {
  ts::MutexLock lock(&mutex_);
  for (auto it = open_.begin(); it != open_.end();) {
    const Window& w = it->second;
    // A longest gap of 20 ms leaves the 250 ms minimum in force; one of 100 ms extends the wait to
    // 400 ms.
    if (now_ms - w.lastMs < std::max(kWindowQuietMs, 4 * w.longestGapMs)) {
      ++it;
      continue;
    }
    CompleteLocked(w);
    it = open_.erase(it);
  }
}

bool PulseSink::finished() {
  ts::MutexLock lock(&mutex_);
  return counts_.finished;
}

PulseSink::Counts PulseSink::counts() {
  ts::MutexLock lock(&mutex_);
  return counts_;
}

wire::QosBlock PulseSink::Block(const Sum& s) const {
  wire::QosBlock b;
  b.bytes = s.bytes;
  b.durationMs = static_cast<uint32_t>(std::min<uint64_t>(s.ms, UINT32_MAX));
  b.packets = static_cast<uint32_t>(s.expected);
  b.lost = static_cast<uint32_t>(s.expected - s.received);
  return b;
}

wire::QosRecord PulseSink::RecordLocked(int64_t now_ms, const Sum& interval,
                                        const Sum& total) const {
  wire::QosRecord r;
  r.type = 1;
  r.reportTime = static_cast<uint64_t>(now_ms);
  r.interval = Block(interval);
  r.total = Block(total);
  r.packetsize = packetsize_;
  return r;
}

// The total is the one stored at completion, so windows finished since then don't leak into an
// older record.
bool PulseSink::TakeWindow(int64_t now_ms, wire::QosRecord* out) {
  ts::MutexLock lock(&mutex_);
  if (done_.empty()) return false;
  *out = RecordLocked(now_ms, done_.front().window, done_.front().total);
  done_.pop_front();
  return true;
}

// With nothing waiting, the interval is all zeros while the total still covers every completed
// window.
wire::QosRecord PulseSink::Take(int64_t now_ms) {
  ts::MutexLock lock(&mutex_);
  Sum interval;
  for (const Done& d : done_) interval.Add(d.window);
  done_.clear();
  return RecordLocked(now_ms, interval, total_);
}

}  // namespace server
