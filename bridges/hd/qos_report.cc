/*
 * Turns the library's quality reports into calls for Java. StoreReport fills the mailbox;
 * PollReports empties it on the poll thread and has a QosTally work out each call. The tally is
 * local to one run, so no figures carry over to the next test.
 */
#include "bridges/hd/qos_report.h"

#include "bridges/common/poll_loop.h"

namespace bridge::hd {

int64_t ToBitsPerSecond(double mbps) { return static_cast<int64_t>(mbps * 1000000); }

void StoreReport(QosMailbox& mailbox, int64_t total, int64_t size, int32_t interval_ms,
                 double average_mbps) {
  if (interval_ms <= 0) {
    mailbox.Clear();
    return;
  }
  mailbox.Put(QosReport{total, size, interval_ms, 0, average_mbps});
}

QosCall QosTally::Next(const QosReport& report) {
  total_time_ += report.interval_ms;
  // Totals are cumulative: 1250000 and then 2500000 give 1250000 each time. The bytes of a
  // replaced report count in the next delivery.
  const int64_t bytes = delivered_ ? report.total - last_.total : report.total;
  last_ = report;
  delivered_ = true;
  return QosCall{0, bytes, report.interval_ms, ToBitsPerSecond(report.average_mbps)};
}

QosCall QosTally::Final() const {
  return QosCall{2, last_.total, total_time_, ToBitsPerSecond(last_.average_mbps)};
}

void PollReports(QosMailbox& mailbox, std::chrono::milliseconds period,
                 const std::function<void(const QosCall&)>& call) {
  QosTally tally;
  RunPollLoop<QosReport>(
      mailbox, period,
      [&](const QosReport& report) {
        call(tally.Next(report));
        return true;
      },
      [&] { call(tally.Final()); });
}

}  // namespace bridge::hd
