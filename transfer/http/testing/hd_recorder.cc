/*
 * Keeps what the context's callbacks deliver, for a test thread to read or wait on, and runs HD03
 * on a separate thread. One mutex guards the recorded lists and another the run's completion, each
 * paired with a condition variable that wakes the waiting test.
 */
#include "transfer/http/testing/hd_recorder.h"

#include <chrono>

namespace varno_testing {

HdParams::HdParams(const std::string& url) {
  // Zeroing first keeps the URL terminated: strncpy fills at most size - 1 bytes, so a longer URL
  // is cut and the last byte stays 0.
  std::memset(&p_, 0, sizeof(p_));
  std::strncpy(p_.url, url.c_str(), sizeof(p_.url) - 1);
  p_.mode = 1;
  p_.mThreadNum = 1;
  p_.timeout = 10;
  p_.duration = 3;
  p_.connecttimeout = 10;
}

int32_t HdRecorder::OnEvent(void* user, int32_t code, void* payload) {
  auto* self = static_cast<HdRecorder*>(user);
  Event e{code, 0, 0, xfer::NowMs()};
  if (code == 21 && payload != nullptr) std::memcpy(&e.size, payload, sizeof(e.size));
  if (code == HTTP_EVENT_STOPPED && payload != nullptr) {
    std::memcpy(&e.reason, payload, sizeof(e.reason));
  }
  std::lock_guard<std::mutex> lock(self->mutex_);
  self->events_.push_back(e);
  self->changed_.notify_all();
  return 0;
}

void HdRecorder::OnQos(void* user, int64_t total, int64_t size, int32_t interval_ms,
                       double average) {
  auto* self = static_cast<HdRecorder*>(user);
  const pid_t peer = self->watched_peer_;
  RunQueueReading run_queue;
  // A peer of 0 still takes a reading; only -1 skips it. It is done before locking, so readers of
  // the lists are not held up.
  if (peer >= 0) run_queue = ReadRunQueue(peer);
  std::lock_guard<std::mutex> lock(self->mutex_);
  self->reports_.push_back({total, size, interval_ms, average, xfer::NowMs(), run_queue});
  self->changed_.notify_all();
}

std::vector<HdRecorder::Event> HdRecorder::Events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

std::vector<HdRecorder::Report> HdRecorder::Reports() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reports_;
}

std::vector<HdRecorder::Event> HdRecorder::EventsOf(int32_t code) const {
  std::vector<Event> out;
  // Loops over a copy that Events() made under the lock. Taking the mutex here too would lock it
  // twice on one thread.
  for (const Event& e : Events()) {
    if (e.code == code) out.push_back(e);
  }
  return out;
}

bool HdRecorder::WaitForEvent(int32_t code, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The condition is tested before the first wait, so an event recorded earlier returns true at
  // once.
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    for (const Event& e : events_) {
      if (e.code == code) return true;
    }
    return false;
  });
}

bool HdRecorder::WaitForReports(size_t n, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return reports_.size() >= n; });
}

HdRun::HdRun() : context_(HD01(&recorder_, &HdRecorder::OnEvent, &HdRecorder::OnQos)) {}

HdRun::~HdRun() {
  // A test that gave up waiting still must not leave HD03 running.
  if (runner_.joinable() && !WaitDone(0)) HD04(context_, HTTP_STOP_REASON_SILENT);
  if (runner_.joinable()) runner_.join();
  // Comes after the join, so HD03 has returned, and before the members are destroyed, so the
  // recorder outlives the context that calls it.
  HD05(context_);
}

void HdRun::Start() {
  started_ms_ = xfer::NowMs();
  runner_ = std::thread([this] {
    // Runs without the lock, so WaitDone can time out meanwhile. The result and time are stored
    // before `done_` under the mutex, which lets a test read them without locking once WaitDone
    // returned true.
    const int32_t result = HD03(context_);
    std::lock_guard<std::mutex> lock(mutex_);
    result_ = result;
    done_ms_ = xfer::NowMs();
    done_ = true;
    done_cv_.notify_all();
  });
}

bool HdRun::WaitDone(int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return done_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return done_; });
}

}  // namespace varno_testing
