// The HTTP test bridge's reports: the library's quality reports in the
// mailbox, the "qoscallback" calls made from them, and the poll loop's rules
// for this bridge.
#ifndef VARNO_BRIDGES_HD_QOS_REPORT_H_
#define VARNO_BRIDGES_HD_QOS_REPORT_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "bridges/common/mailbox.h"

namespace bridge::hd {

// One quality report as the library gives it; 32 bytes.
struct QosReport {
  int64_t total;        // bytes received by the test so far
  int64_t size;         // largest announced download size
  int32_t interval_ms;  // since the library's previous report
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

using QosMailbox = Mailbox<QosReport>;  // g_qos

// The library's quality callback: the newest report replaces the slot; a
// report with nothing new (interval 0) leaves nothing to deliver.
void StoreReport(QosMailbox& mailbox, int64_t total, int64_t size, int32_t interval_ms,
                 double average_mbps);

// The calls made from the delivered reports of one test. Poll thread only.
class QosTally {
 public:
  // The call for a delivered report: the bytes since the previous one (all
  // of them for the first), its interval and its average. It becomes the
  // last delivered report.
  QosCall Next(const QosReport& report);
  // The final call: the total of the last delivered report, the sum of the
  // delivered intervals and the last delivered average.
  QosCall Final() const;

 private:
  QosReport last_{};  // g_qoslast
  int32_t total_time_ = 0;
  bool delivered_ = false;
};

// Bits per second of a speed in Mbit/s, truncated.
int64_t ToBitsPerSecond(double mbps);

// The poll thread's loop (bridge::RunPollLoop): every new report becomes a
// call of type 0; once the mailbox is closed, one final call of type 2.
void PollReports(QosMailbox& mailbox, std::chrono::milliseconds period,
                 const std::function<void(const QosCall&)>& call);

}  // namespace bridge::hd

#endif  // VARNO_BRIDGES_HD_QOS_REPORT_H_
