#include "engine/kinds/tcp_download_meter.h"

#include <algorithm>
#include <system_error>

#include "engine/base/ts_clock.h"
#include "engine/kinds/tcp_data_connection.h"
#include "logging/ts_print.h"

namespace tests {
namespace {

// Milliseconds without data, times the reconnect step, after which every
// connection is reconnected.
constexpr int64_t kSilenceStepMs = 10000;

}  // namespace

DownloadMeter::DownloadMeter(const Settings& settings, MeterReports reports,
                             const wire::ClientMessageBuilder& stop_builder)
    : m_settings(settings),
      m_reports(reports),
      m_stopBuilder(stop_builder),
      m_clock(IntervalClock::Settings{settings.noFlowSeconds, settings.durationSeconds}, this,
              std::move(reports)) {}

DownloadMeter::~DownloadMeter() {
  m_clock.Shutdown();
  for (ts::TSTCHandle h : Handles()) {
    ts::TSTCStop(h);
    ts::TSTCDestroy(h);
    TSSleep(1);
  }
}

void DownloadMeter::Start() { m_clock.Start(); }

bool DownloadMeter::Open(const engine::TestParams& params,
                         const wire::ClientMessageBuilder& builder) {
  ts::TSTCHandle h = OpenTcpDataConnection(params, this, &OnConnectionEvent, builder);
  if (h == 0) {
    TSPrint("InitTcpClient fail!");
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_connections.push_back(Connection{h, 0, 0});
  }
  ts::TSTCReconnect(h, 1);
  return true;
}

int DownloadMeter::Stop(int reason) {
  if (!m_clock.End()) return 1;
  SendStopMessages();
  if (m_reports.stopped) m_reports.stopped(reason);
  return 1;
}

void DownloadMeter::OnConnectionEvent(void* owner, ts::TSTCHandle connection, int event,
                                      const void* data, int length) {
  if (event == ts::kTSTCEventClosed) TSPrint("Close: %d\n", connection);
}

std::vector<ts::TSTCHandle> DownloadMeter::Handles() {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<ts::TSTCHandle> handles;
  handles.reserve(m_connections.size());
  for (const Connection& c : m_connections) handles.push_back(c.handle);
  return handles;
}

void DownloadMeter::SendStopMessages() {
  std::vector<ts::TSTCHandle> handles = Handles();
  TSPrint("StopTcpDown start, size: %d\n", static_cast<int>(handles.size()));
  std::vector<uint8_t> buffer(std::max(m_settings.stopBufferSize, wire::kHelloSize), wire::kFiller);
  size_t size = m_stopBuilder.Build(0, wire::EPacket_ClientStop, buffer.data());
  for (ts::TSTCHandle h : handles) {
    TSPrint("tcpClient: %d\n", h);
    ts::TSTCSend(h, buffer.data(), static_cast<int>(size));
    TSSleep(20);
  }
  TSPrint("StopTcpDown finish\n");
}

void DownloadMeter::Collect(IntervalClock& clock, int64_t now_ms) {
  std::vector<ts::TSTCHandle> handles = Handles();
  std::vector<int64_t> received(handles.size(), 0);
  // What reached the device by now, read or still queued: a receive
  // thread that runs late must not move bytes into the next interval.
  for (size_t i = 0; i < handles.size(); ++i) ts::TSTCReadArrived(handles[i], &received[i]);
  uint64_t sum = 0;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The list only grows, so the first handles.size() entries are these.
    for (size_t i = 0; i < handles.size(); ++i) {
      uint64_t n = static_cast<uint64_t>(std::max<int64_t>(received[i], 0));
      m_connections[i].total += n;
      m_connections[i].lastPoll += n;
      sum += n;
    }
  }
  if (sum > 0) {
    clock.Count(sum, now_ms);
    m_reconnectStep.store(1);
  }
}

void DownloadMeter::OnMeasureStart() {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (Connection& c : m_connections) c.lastPoll = c.total = 0;
}

void DownloadMeter::Complete(wire::QosRecord* record, bool final) {
  record->type = m_settings.recordType;
  record->packetsize = m_settings.recordPacketsize;
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!final && m_settings.logConnections) LogConnectionsLocked(record->interval.durationMs);
  for (Connection& c : m_connections) c.lastPoll = 0;
}

bool DownloadMeter::OnIdle(int64_t now_ms, int64_t last_data_ms, int64_t idle_ms) {
  int32_t step = m_reconnectStep.load();
  if (idle_ms < step * kSilenceStepMs) return false;
  m_reconnectStep.store(step + 1);
  for (ts::TSTCHandle h : Handles()) ts::TSTCReconnect(h, 1);
  return true;
}

void DownloadMeter::LogConnectionsLocked(int64_t interval_ms) {
  std::vector<ConnectionFigures> figures;
  for (size_t i = 0; i < m_connections.size(); ++i) {
    const Connection& c = m_connections[i];
    // Whole bytes per ms, times 0.008: Mbit/s.
    uint64_t per_ms = interval_ms > 0 ? c.lastPoll / static_cast<uint64_t>(interval_ms) : 0;
    figures.push_back(ConnectionFigures{static_cast<int>(i), static_cast<double>(per_ms) * 0.008,
                                        static_cast<double>(c.total)});
  }
  LogConnectionFigures(static_cast<int>(m_connections.size()), figures);
}

}  // namespace tests
