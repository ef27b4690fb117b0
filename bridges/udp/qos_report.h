// The engine test bridge's reports: what the launcher's result records
// become in the mailbox, what "qoscallback" receives, and the poll loop's
// rules for this bridge.
#ifndef VARNO_BRIDGES_UDP_QOS_REPORT_H_
#define VARNO_BRIDGES_UDP_QOS_REPORT_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "bridges/common/mailbox.h"

namespace bridge::udp {

// One result as the poll thread hands it to Java.
struct QosReport {
  uint32_t kind = 0;    // 1, 2, 3 or 5
  uint32_t upload = 0;  // 0 for kinds 1 and 2, 1 for kinds 3 and 5
  int64_t speed = 0;    // interval speed (progress) or average speed (final), bits/s
  int64_t speed2 = 0;   // average speed, bits/s
};

using QosMailbox = Mailbox<QosReport>;

// The result of `kind` in the launcher's `record` (the record layouts of
// engine/records/result_records.h); nothing for other kinds or a null record.
std::optional<QosReport> ReportOf(int32_t kind, const void* record);

// Stores the newest result of `kind` from `record`; other kinds leave the
// mailbox unchanged.
void StoreReport(QosMailbox& mailbox, int32_t kind, const void* record);

// A "qoscallback" "(IJJJ)I" call: (state, speed, 1000, speed2).
struct JavaQos {
  int32_t state;  // 0/1 download/upload progress, 2/3 download/upload final
  int64_t speed;
  int64_t unit;  // always 1000
  int64_t speed2;
};

inline bool IsFinal(const QosReport& s) { return s.kind == 2 || s.kind == 5; }

inline JavaQos ToJavaQos(const QosReport& s) {
  int32_t state = static_cast<int32_t>(s.upload) + (IsFinal(s) ? 2 : 0);
  return JavaQos{state, s.speed, 1000, s.speed2};
}

// The poll thread's loop (bridge::RunPollLoop): a final result (kind 2 or
// 5) ends it, so nothing is delivered after it. When the mailbox closes
// without a stop and without a delivered final, a result still waiting is
// delivered before the loop returns: an engine may print its last line and
// exit within one period, and that result must not be lost. After a stop
// nothing more is delivered.
void PollReports(QosMailbox& mailbox, const std::atomic<bool>& stop,
                 std::chrono::milliseconds period, const std::function<void(const JavaQos&)>& call);

}  // namespace bridge::udp

#endif  // VARNO_BRIDGES_UDP_QOS_REPORT_H_
