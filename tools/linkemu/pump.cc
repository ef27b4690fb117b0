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
  if (!m_freeSlots.empty()) {
    const size_t s = m_freeSlots.back();
    m_freeSlots.pop_back();
    return s;
  }
  m_slots.emplace_back();
  m_slots.back().reserve(2048);
  return m_slots.size() - 1;
}

bool Pump::ReadSome() {
  static thread_local uint8_t buffer[kMaxPacket];
  for (int i = 0; i < kReadBatch; ++i) {
    const ssize_t n = read(m_in, buffer, sizeof(buffer));
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) return true;
      m_error = std::string("read: ") + std::strerror(errno);
      return false;
    }
    const int64_t now = MonotonicNs() - m_shared->originNs;
    PacketRecord r;
    DescribePacket(buffer, static_cast<size_t>(n), &r);
    r.arrivalUs = now / 1000;
    ++m_stats.offered;
    Verdict v = m_queue.size() >= kMaxHeld ? Verdict{Fate::kQueue, 0}
                                           : m_line.Offer(now, static_cast<int>(n));
    r.fate = static_cast<char>(v.fate);
    if (v.fate != Fate::kPass) {
      ++(v.fate == Fate::kLoss ? m_stats.lost : m_stats.queueDrops);
      m_log->Write(r);
      continue;
    }
    const size_t slot = TakeSlot();
    m_slots[slot].assign(buffer, buffer + n);
    r.plannedUs = v.departureNs / 1000;
    m_queue.push(Pending{v.departureNs, m_order++, slot, r});
  }
  return true;
}

void Pump::SendDue() {
  while (!m_queue.empty()) {
    const int64_t now = MonotonicNs() - m_shared->originNs;
    const Pending& p = m_queue.top();
    if (p.plannedNs > now) return;
    const std::vector<uint8_t>& data = m_slots[p.slot];
    // A TUN write hands the packet to the namespace's stack; it does not block.
    if (write(m_out, data.data(), data.size()) < 0) ++m_stats.unsent;
    const int64_t sent = MonotonicNs() - m_shared->originNs;
    PacketRecord r = p.record;
    r.departureUs = sent / 1000;
    m_log->Write(r);
    ++m_stats.passed;
    m_stats.bytesPassed += static_cast<int64_t>(data.size());
    const int64_t late = sent - p.plannedNs;
    m_stats.latenessSumNs += late;
    if (late > m_stats.latenessMaxNs) m_stats.latenessMaxNs = late;
    m_freeSlots.push_back(p.slot);
    m_queue.pop();
  }
}

void Pump::Run(bool realtime) {
  // Wake-ups as close to each departure as the kernel gives (the default
  // slack of 50 us would be a quarter of the error we allow).
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  if (realtime) {
    sched_param sp{};
    sp.sched_priority = 10;
    m_realtime = pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) == 0;
  }
  int64_t seenEpoch = 0;
  // How long before a departure to wake: the wake-ups' recent overshoot
  // (on a loaded machine or a virtual one, a timed sleep ends 0.1 ms or
  // more late). The rest of the wait is spent awake, taking arrivals.
  int64_t early = 50000;
  while (!m_shared->stop.load()) {
    const int64_t epoch = m_shared->scheduleEpochNs.load();
    if (epoch != seenEpoch) m_line.RestartSchedule(epoch);
    seenEpoch = epoch;
    SendDue();
    int64_t sleepNs = 200000000;
    if (!m_queue.empty()) {
      const int64_t left = m_queue.top().plannedNs - (MonotonicNs() - m_shared->originNs);
      if (left <= early) {
        if (!ReadSome()) break;
        continue;
      }
      sleepNs = std::min(sleepNs, left - early);
    }
    pollfd fds[2] = {{m_in, POLLIN, 0}, {m_shared->wakeFd, POLLIN, 0}};
    const timespec wait{0, static_cast<long>(sleepNs)};
    const int64_t wakeAt = MonotonicNs() + sleepNs;
    const int rc = ppoll(fds, 2, &wait, nullptr);
    if (rc == 0 && sleepNs < 200000000) {
      const int64_t over =
          std::min<int64_t>(std::max<int64_t>(MonotonicNs() - wakeAt, 0), kMaxEarly);
      early += (over - early) / 8;
    }
    if (rc < 0 && errno != EINTR) {
      m_error = std::string("poll: ") + std::strerror(errno);
      break;
    }
    if (rc > 0 && (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      m_error = "the TUN device went away";
      break;
    }
    if (rc > 0 && (fds[0].revents & POLLIN) != 0 && !ReadSome()) break;
  }
  m_stats.unsent += static_cast<int64_t>(m_queue.size());
  if (!m_error.empty()) {
    m_shared->failed.store(true);
    m_shared->stop.store(true);
  }
}

}  // namespace linkemu
