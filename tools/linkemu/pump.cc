#include "tools/linkemu/pump.h"

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace linkemu {

namespace {

constexpr size_t kMaxPacket = 65536;
constexpr int kReadBatch = 64;
// Packets held at once (a bound on memory whatever the queue limit).
constexpr size_t kMaxHeld = 400000;
// The longest a thread stays awake before a departure (see Run).
constexpr int64_t kMaxEarly = 300000;

}  // namespace

int64_t MonotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

size_t Pump::TakeSlot() {
  if (!free_slots_.empty()) {
    const size_t s = free_slots_.back();
    free_slots_.pop_back();
    return s;
  }
  slots_.emplace_back();
  slots_.back().reserve(2048);
  return slots_.size() - 1;
}

bool Pump::ReadSome() {
  static thread_local uint8_t buffer[kMaxPacket];
  for (int i = 0; i < kReadBatch; ++i) {
    const ssize_t n = read(in_, buffer, sizeof(buffer));
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) return true;
      error_ = std::string("read: ") + std::strerror(errno);
      return false;
    }
    const int64_t now = MonotonicNs() - shared_->originNs;
    PacketRecord r;
    DescribePacket(buffer, static_cast<size_t>(n), &r);
    r.arrivalUs = now / 1000;
    ++stats_.offered;
    Verdict v = queue_.size() >= kMaxHeld ? Verdict{Fate::kQueue, 0}
                                          : line_.Offer(now, static_cast<int>(n));
    r.fate = static_cast<char>(v.fate);
    if (v.fate != Fate::kPass) {
      ++(v.fate == Fate::kLoss ? stats_.lost : stats_.queueDrops);
      log_->Write(r);
      continue;
    }
    const size_t slot = TakeSlot();
    slots_[slot].assign(buffer, buffer + n);
    r.plannedUs = v.departureNs / 1000;
    queue_.push(Pending{v.departureNs, order_++, slot, r});
  }
  return true;
}

void Pump::SendDue() {
  while (!queue_.empty()) {
    const int64_t now = MonotonicNs() - shared_->originNs;
    const Pending& p = queue_.top();
    if (p.plannedNs > now) return;
    const std::vector<uint8_t>& data = slots_[p.slot];
    // A TUN write hands the packet to the namespace's stack; it does not block.
    if (write(out_, data.data(), data.size()) < 0) ++stats_.unsent;
    const int64_t sent = MonotonicNs() - shared_->originNs;
    PacketRecord r = p.record;
    r.departureUs = sent / 1000;
    log_->Write(r);
    ++stats_.passed;
    stats_.bytesPassed += static_cast<int64_t>(data.size());
    const int64_t late = sent - p.plannedNs;
    stats_.latenessSumNs += late;
    if (late > stats_.latenessMaxNs) stats_.latenessMaxNs = late;
    free_slots_.push_back(p.slot);
    queue_.pop();
  }
}

void Pump::Run(bool realtime) {
  // Wake-ups as close to each departure as the kernel gives (the default
  // slack of 50 us would be a quarter of the error we allow).
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  if (realtime) {
    sched_param sp{};
    sp.sched_priority = 10;
    realtime_ = pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) == 0;
  }
  int64_t seenEpoch = 0;
  // How long before a departure to wake: the wake-ups' recent overshoot
  // (on a loaded machine or a virtual one, a timed sleep ends 0.1 ms or
  // more late). The rest of the wait is spent awake, taking arrivals.
  int64_t early = 50000;
  while (!shared_->stop.load()) {
    const int64_t epoch = shared_->scheduleEpochNs.load();
    if (epoch != seenEpoch) line_.RestartSchedule(epoch);
    seenEpoch = epoch;
    SendDue();
    int64_t sleepNs = 200000000;
    if (!queue_.empty()) {
      const int64_t left = queue_.top().plannedNs - (MonotonicNs() - shared_->originNs);
      if (left <= early) {
        if (!ReadSome()) break;
        continue;
      }
      sleepNs = std::min(sleepNs, left - early);
    }
    pollfd fds[2] = {{in_, POLLIN, 0}, {shared_->wake.fd(), POLLIN, 0}};
    const timespec wait{0, static_cast<long>(sleepNs)};
    const int64_t wakeAt = MonotonicNs() + sleepNs;
    const int rc = ppoll(fds, 2, &wait, nullptr);
    if (rc == 0 && sleepNs < 200000000) {
      const int64_t over =
          std::min<int64_t>(std::max<int64_t>(MonotonicNs() - wakeAt, 0), kMaxEarly);
      early += (over - early) / 8;
    }
    if (rc < 0 && errno != EINTR) {
      error_ = std::string("poll: ") + std::strerror(errno);
      break;
    }
    if (rc > 0 && (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      error_ = "the TUN device went away";
      break;
    }
    if (rc > 0 && (fds[0].revents & POLLIN) != 0 && !ReadSome()) break;
  }
  stats_.unsent += static_cast<int64_t>(queue_.size());
  if (!error_.empty()) {
    shared_->failed.store(true);
    shared_->stop.store(true);
  }
}

}  // namespace linkemu
