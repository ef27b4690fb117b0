#include "bridges/udp/qos_mailbox.h"

#include "engine/core/result_records.h"

namespace udp_bridge {

void QosMailbox::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  slot_ = QosSlot();
}

void QosMailbox::Post(int32_t kind, const void* record) {
  if (record == nullptr) return;
  QosSlot s;
  switch (kind) {
    case kResultDownloadProgress: {
      auto* r = static_cast<const DownloadProgressReport*>(record);
      s = QosSlot{1, 0, r->averageSpeed, r->intervalSpeed};
      break;
    }
    case kResultDownloadFinal: {
      auto* r = static_cast<const DownloadFinalReport*>(record);
      s = QosSlot{2, 0, r->averageSpeed, r->averageSpeed};
      break;
    }
    case kResultUploadProgress: {
      // The second block, which is the one the engine prints.
      auto* r = static_cast<const UploadProgressReport*>(record);
      s = QosSlot{3, 1, r->second.averageSpeed, r->second.intervalSpeed};
      break;
    }
    case kResultUploadFinal: {
      auto* r = static_cast<const UploadFinalReport*>(record);
      s = QosSlot{5, 1, r->averageSpeed2, r->averageSpeed2};
      break;
    }
    default: return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  slot_ = s;
}

bool QosMailbox::Take(QosSlot* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (slot_.speed < 0) return false;
  *out = slot_;
  slot_.speed = -1;
  return true;
}

void QosMailbox::WaitFor(std::chrono::milliseconds timeout, const RunFlags& flags) {
  std::unique_lock<std::mutex> lock(mutex_);
  wake_.wait_for(lock, timeout, [&] { return flags.stop.load() || flags.finish.load(); });
}

void QosMailbox::Wake() {
  { std::lock_guard<std::mutex> lock(mutex_); }
  wake_.notify_all();
}

}  // namespace udp_bridge
