// The bridge's one-slot mailbox between the HTTP test library's quality
// thread (which stores the latest report) and the poll thread (which hands
// it to Java), plus the finish flag that ends the poll thread.
//
// Threads: Store and DropPending come from the library's threads, Take,
// Final and WaitForFinish from the poll thread, Reset and Finish from the
// thread of A03. One mutex guards the reports and the total time.
#ifndef VARNO_BRIDGES_HD_QOS_MAILBOX_H_
#define VARNO_BRIDGES_HD_QOS_MAILBOX_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

namespace hdbridge {

// One quality report as the library gives it; 32 bytes.
struct QosReport {
  int64_t total;        // bytes received by the test so far
  int64_t size;         // largest announced download size
  int32_t interval_ms;  // since the library's previous report; 0: nothing new
  int32_t unused;
  double average_mbps;  // trimmed-mean speed, Mbit/s
};
static_assert(sizeof(QosReport) == 32, "QosReport is 32 bytes");
static_assert(offsetof(QosReport, total) == 0, "total");
static_assert(offsetof(QosReport, size) == 8, "size");
static_assert(offsetof(QosReport, interval_ms) == 16, "interval");
static_assert(offsetof(QosReport, average_mbps) == 24, "average");

// What one "qoscallback" call carries.
struct QosCall {
  int32_t type;  // 0 report, 2 final
  int64_t bytes;
  int32_t ms;
  int64_t speed_bps;
};

class QosMailbox {
 public:
  // Empties both reports, the total time and the finish flag.
  void Reset();
  // The library's quality callback: the newest report replaces the slot.
  void Store(int64_t total, int64_t size, int32_t interval_ms, double average_mbps);
  // The test ended (event 24): a report not yet delivered is dropped.
  void DropPending();
  // The call for a new report, if the slot holds one; it becomes the last
  // delivered report.
  std::optional<QosCall> Take();
  // The final call: totals of the last delivered report and the average
  // of the last call made by Take.
  QosCall Final() const;

  void Finish();
  // Waits up to `ms` for Finish; true once finished.
  bool WaitForFinish(int ms);

 private:
  mutable std::mutex mutex_;
  std::condition_variable finished_cv_;
  QosReport qos_{};       // g_qos
  QosReport qos_last_{};  // g_qoslast
  int32_t total_time_ = 0;
  double last_delivered_average_ = 0;
  bool finish_ = false;
};

// Bits per second of a speed in Mbit/s, truncated.
int64_t ToBitsPerSecond(double mbps);

}  // namespace hdbridge

#endif  // VARNO_BRIDGES_HD_QOS_MAILBOX_H_
