#include "engine/core/engine_state.h"

#include "engine/kinds/kind_base.h"
#include "logging/ts_print.h"

namespace engine {

EngineState& State() {
  // Built on first use, which C++ makes thread-safe, so it does not depend on static
  // initialisation order.
  static EngineState state;
  return state;
}

namespace {

void Emit(int kind, const void* report, int user) {
  // Loaded once, so the null check and the call use the same pointer even if the sink is replaced
  // meanwhile.
  ResultSink sink = State().sink.load();
  if (sink != nullptr) sink(kind, report, user);
}

}  // namespace

void EngineProgressCallback(int user, wire::QosRecord record) {
  ts::MutexLock lock(&State().reportMutex);
  if (State().finished.load()) return;
  if (record.type == 0) {
    DownloadProgressReport report = MakeDownloadProgress(record);
    Emit(kResultDownloadProgress, &report, user);
  } else {
    UploadProgressReport report = MakeUploadProgress(record);
    Emit(kResultUploadProgress, &report, user);
  }
}

void EngineEventCallback(int user, int code, void* data) {
  switch (code) {
    case kEventLastPacket: {
      wire::QosRecord record;
      if (data != nullptr) {
        wire::DecodeQosRecord(static_cast<const uint8_t*>(data), wire::kQosRecordSize, &record);
      }
      {
        ts::MutexLock lock(&State().reportMutex);
        State().finished.store(1);
        if (record.type == 0) {
          DownloadFinalReport report = MakeDownloadFinal(record);
          Emit(kResultDownloadFinal, &report, user);
        } else {
          UploadFinalReport report = MakeUploadFinal(record);
          Emit(kResultUploadFinal, &report, user);
        }
      }
      TSPrint("TS_Udp_Event_Last_Packet  total-- size:%lld, times:%.1f\n",
              static_cast<long long>(record.total.bytes),
              static_cast<double>(static_cast<int32_t>(record.total.durationMs)));
      State().running.store(0);
      break;
    }
    case kEventStopped:
    case kEventNoConnection:
    case kEventDisconnect106:
      State().running.store(0);
      TSPrint("TS_Udp_Event_Disconnect");
      break;
    default: break;
  }
}

}  // namespace engine
