#include "bridges/udp/qos_report.h"

#include "bridges/common/poll_loop.h"
#include "engine/records/result_records.h"

namespace bridge::udp {

namespace {

// A slot with every field named, never filled by position.
QosReport MakeReport(uint32_t kind, uint32_t upload, int64_t interval_or_average, int64_t average) {
  QosReport s;
  s.kind = kind;
  s.upload = upload;
  s.speed = interval_or_average;
  s.speed2 = average;
  return s;
}

}  // namespace

std::optional<QosReport> ReportOf(int32_t kind, const void* record) {
  if (record == nullptr) return std::nullopt;
  switch (kind) {
    case kResultDownloadProgress: {
      auto* r = static_cast<const DownloadProgressReport*>(record);
      return MakeReport(1, 0, r->intervalSpeed, r->averageSpeed);
    }
    case kResultDownloadFinal: {
      auto* r = static_cast<const DownloadFinalReport*>(record);
      return MakeReport(2, 0, r->averageSpeed, r->averageSpeed);
    }
    case kResultUploadProgress: {
      // The second block, which is the one the engine prints.
      auto* r = static_cast<const UploadProgressReport*>(record);
      return MakeReport(3, 1, r->second.intervalSpeed, r->second.averageSpeed);
    }
    case kResultUploadFinal: {
      auto* r = static_cast<const UploadFinalReport*>(record);
      return MakeReport(5, 1, r->averageSpeed2, r->averageSpeed2);
    }
    default: return std::nullopt;
  }
}

void StoreReport(QosMailbox& mailbox, int32_t kind, const void* record) {
  if (std::optional<QosReport> slot = ReportOf(kind, record)) mailbox.Put(*slot);
}

void PollReports(QosMailbox& mailbox, const std::atomic<bool>& stop,
                 std::chrono::milliseconds period,
                 const std::function<void(const JavaQos&)>& call) {
  RunPollLoop<QosReport>(
      mailbox, period,
      [&](const QosReport& slot) {
        call(ToJavaQos(slot));
        return !IsFinal(slot);
      },
      [&] {
        if (stop) return;
        if (std::optional<QosReport> slot = mailbox.Take()) call(ToJavaQos(*slot));
      });
}

}  // namespace bridge::udp
