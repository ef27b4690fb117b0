#include "engine/kinds/tcp_download_meter.h"

#include <algorithm>
#include <system_error>

#include "engine/base/ts_clock.h"
#include "engine/kinds/tcp_data_connection.h"
#include "logging/ts_print.h"

namespace kinds {
namespace {

// Milliseconds without data, times the reconnect step, after which every
// connection is reconnected.
constexpr int64_t kSilenceStepMs = 10000;

}  // namespace

// The parameter serves two members: reports_ copies it, then clock_, declared last in the class,
// moves from it. Declaring clock_ earlier would leave reports_ a moved-from value.
DownloadMeter::DownloadMeter(const Settings& settings, MeterReports reports,
                             const wire::ClientMessageBuilder& stop_builder)
    : settings_(settings),
      reports_(reports),
      stop_builder_(stop_builder),
      clock_(IntervalClock::Settings{settings.noFlowSeconds, settings.durationSeconds}, this,
             std::move(reports)) {}

DownloadMeter::~DownloadMeter() {
  // The clock's thread must be gone first, since its callbacks use the handles destroyed below.
  clock_.Shutdown();
  for (ts::TSTCHandle h : Handles()) {
    ts::TSTCStop(h);
    ts::TSTCDestroy(h);
    TSSleep(1);
  }
}

void DownloadMeter::Start() { clock_.Start(); }

bool DownloadMeter::Open(const engine::TestParams& params,
                         const wire::ClientMessageBuilder& builder) {
  ts::TSTCHandle h = OpenTcpDataConnection(params, this, &OnConnectionEvent, builder);
  if (h == 0) {
    TSPrint("InitTcpClient fail!");
    return false;
  }
  {
    ts::MutexLock lock(&mutex_);
    connections_.push_back(Connection{h, 0, 0});
  }
  ts::TSTCReconnect(h, 1);
  return true;
}

int DownloadMeter::Stop(int reason) {
  // End is false when the run is already over, so a second Stop returns 1 without messages or a
  // report.
  if (!clock_.End()) return 1;
  SendStopMessages();
  if (reports_.stopped) reports_.stopped(reason);
  return 1;
}

void DownloadMeter::OnConnectionEvent(void* owner, ts::TSTCHandle connection, int event,
                                      const void* data, int length) {
  // A closed connection stays in the list, where OnIdle can reconnect it.
  if (event == ts::kTSTCEventClosed) TSPrint("Close: %d\n", connection);
}

std::vector<ts::TSTCHandle> DownloadMeter::Handles() {
  ts::MutexLock lock(&mutex_);
  std::vector<ts::TSTCHandle> handles;
  handles.reserve(connections_.size());
  for (const Connection& c : connections_) handles.push_back(c.handle);
  return handles;
}

void DownloadMeter::SendStopMessages() {
  std::vector<ts::TSTCHandle> handles = Handles();
  TSPrint("StopTcpDown start, size: %d\n", static_cast<int>(handles.size()));
  // The buffer has at least kHelloSize bytes even if stopBufferSize is smaller; the result of
  // Build decides how many are sent.
  std::vector<uint8_t> buffer(std::max(settings_.stopBufferSize, wire::kHelloSize), wire::kFiller);
  size_t size = stop_builder_.Build(0, wire::EPacket_ClientStop, buffer.data());
  for (ts::TSTCHandle h : handles) {
    TSPrint("tcpClient: %d\n", h);
    ts::TSTCSend(h, buffer.data(), static_cast<int>(size));
    TSSleep(20);
  }
  TSPrint("StopTcpDown finish\n");
}

void DownloadMeter::Collect(IntervalClock& clock) {
  std::vector<ts::TSTCHandle> handles = Handles();
  std::vector<int64_t> received(handles.size(), 0);
  // What reached the device by now, read or still queued: a receive
  // thread that runs late must not move bytes into the next interval.
  for (size_t i = 0; i < handles.size(); ++i) ts::TSTCReadArrived(handles[i], &received[i]);
  uint64_t sum = 0;
  {
    ts::MutexLock lock(&mutex_);
    // The list only grows, so the first handles.size() entries are these.
    for (size_t i = 0; i < handles.size(); ++i) {
      uint64_t n = static_cast<uint64_t>(std::max<int64_t>(received[i], 0));
      connections_[i].total += n;
      connections_[i].lastPoll += n;
      sum += n;
    }
  }
  clock.CountCollected(sum);
  if (sum > 0) reconnect_step_.store(1);
}

void DownloadMeter::OnMeasureStart() {
  ts::MutexLock lock(&mutex_);
  for (Connection& c : connections_) c.lastPoll = c.total = 0;
}

void DownloadMeter::Complete(wire::QosRecord* record, bool final) {
  record->type = settings_.recordType;
  record->packetsize = settings_.recordPacketsize;
  ts::MutexLock lock(&mutex_);
  if (!final && settings_.logConnections) LogConnectionsLocked(record->interval.durationMs);
  for (Connection& c : connections_) c.lastPoll = 0;
}

// Step 1 reconnects from 10000 ms of silence, step 2 from 20000 ms; Collect sets the step back to
// 1 when bytes arrive.
bool DownloadMeter::OnIdle(int64_t now_ms, int64_t last_data_ms, int64_t idle_ms) {
  int32_t step = reconnect_step_.load();
  if (idle_ms < step * kSilenceStepMs) return false;
  reconnect_step_.store(step + 1);
  for (ts::TSTCHandle h : Handles()) ts::TSTCReconnect(h, 1);
  return true;
}

// The caller holds mutex_. 1,250,000 bytes in 1000 ms are 1250 per ms, logged as 10 Mbit/s; 999
// bytes in 1000 ms round down to 0.
void DownloadMeter::LogConnectionsLocked(int64_t interval_ms) {
  std::vector<ConnectionFigures> figures;
  for (size_t i = 0; i < connections_.size(); ++i) {
    const Connection& c = connections_[i];
    // Whole bytes per ms, times 0.008: Mbit/s.
    uint64_t per_ms = interval_ms > 0 ? c.lastPoll / static_cast<uint64_t>(interval_ms) : 0;
    figures.push_back(ConnectionFigures{static_cast<int>(i), static_cast<double>(per_ms) * 0.008,
                                        static_cast<double>(c.total)});
  }
  LogConnectionFigures(static_cast<int>(connections_.size()), figures);
}

}  // namespace kinds
