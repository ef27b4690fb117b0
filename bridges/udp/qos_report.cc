/*
 * Carries results from the launcher's callback to Java. PostRecord reduces a raw record to a small
 * slot and puts it in the mailbox; on the poll thread, PollResults takes slots out, converts them
 * and passes them to `call`. The mailbox is the only link between the two sides.
 */
#include "bridges/udp/qos_report.h"

#include "bridges/common/poll_loop.h"
#include "engine/records/result_records.h"

namespace bridge::udp {

// `kind` alone decides which type the untyped record is read as, so the two must match.
std::optional<QosSlot> SlotOf(int32_t kind, const void* record) {
  if (record == nullptr) return std::nullopt;
  switch (kind) {
    case kResultDownloadProgress: {
      auto* r = static_cast<const DownloadProgressReport*>(record);
      return QosSlot{1, 0, r->averageSpeed, r->intervalSpeed};
    }
    case kResultDownloadFinal: {
      auto* r = static_cast<const DownloadFinalReport*>(record);
      return QosSlot{2, 0, r->averageSpeed, r->averageSpeed};
    }
    case kResultUploadProgress: {
      // The second block, which is the one the engine prints.
      auto* r = static_cast<const UploadProgressReport*>(record);
      return QosSlot{3, 1, r->second.averageSpeed, r->second.intervalSpeed};
    }
    case kResultUploadFinal: {
      auto* r = static_cast<const UploadFinalReport*>(record);
      return QosSlot{5, 1, r->averageSpeed2, r->averageSpeed2};
    }
    default: return std::nullopt;
  }
}

void PostRecord(QosMailbox& mailbox, int32_t kind, const void* record) {
  if (std::optional<QosSlot> slot = SlotOf(kind, record)) mailbox.Put(*slot);
}

void PollResults(QosMailbox& mailbox, const std::atomic<bool>& stop,
                 std::chrono::milliseconds period,
                 const std::function<void(const JavaQos&)>& call) {
  RunPollLoop<QosSlot>(
      mailbox, period,
      [&](const QosSlot& slot) {
        call(ToJavaQos(slot));
        // False after a final result tells the loop to end.
        return !IsFinal(slot);
      },
      [&] {
        // Reached when the mailbox has closed, which a stop also causes; the flag tells that case
        // from a normal end.
        if (stop) return;
        if (std::optional<QosSlot> slot = mailbox.Take()) call(ToJavaQos(*slot));
      });
}

}  // namespace bridge::udp
