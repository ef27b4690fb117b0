#include "bridges/hd/qos_mailbox.h"

#include <chrono>

namespace hdbridge {

int64_t ToBitsPerSecond(double mbps) { return static_cast<int64_t>(mbps * 1000000); }

void QosMailbox::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  qos_ = {};
  qos_last_ = {};
  total_time_ = 0;
  last_delivered_average_ = 0;
  finish_ = false;
}

void QosMailbox::Store(int64_t total, int64_t size, int32_t interval_ms, double average_mbps) {
  std::lock_guard<std::mutex> lock(mutex_);
  qos_.total = total;
  qos_.size = size;
  qos_.interval_ms = interval_ms;
  qos_.average_mbps = average_mbps;
}

void QosMailbox::DropPending() {
  std::lock_guard<std::mutex> lock(mutex_);
  qos_.interval_ms = 0;
}

std::optional<QosCall> QosMailbox::Take() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (qos_.interval_ms <= 0) return std::nullopt;
  total_time_ += qos_.interval_ms;
  const int64_t bytes = qos_last_.interval_ms > 0 ? qos_.total - qos_last_.total : qos_.total;
  qos_last_ = qos_;
  qos_.interval_ms = 0;
  last_delivered_average_ = qos_last_.average_mbps;
  return QosCall{0, bytes, qos_last_.interval_ms, ToBitsPerSecond(qos_last_.average_mbps)};
}

QosCall QosMailbox::Final() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return QosCall{2, qos_last_.total, total_time_, ToBitsPerSecond(last_delivered_average_)};
}

void QosMailbox::Finish() {
  std::lock_guard<std::mutex> lock(mutex_);
  finish_ = true;
  finished_cv_.notify_all();
}

bool QosMailbox::WaitForFinish(int ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return finished_cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return finish_; });
}

}  // namespace hdbridge
