/*
 * Measures how much data arrives over a group of TCP connections and hands the figures to the
 * callbacks in m_reports. Open adds connections, Start records the starting times and launches the
 * timer thread, and that thread polls, reports about once a second, reconnects silent connections
 * and decides when the run ends. The connection list, byte counts and times are shared under
 * m_mutex, while TSTC calls and callbacks run outside it. Whoever first switches m_stop to true
 * owns the ending, so a run delivers at most one of the final and stopped reports.
 */
#include "engine/tests/tcp_download_meter.h"

#include <algorithm>
#include <system_error>

#include "engine/base/ts_clock.h"
#include "engine/tests/tcp_data_connection.h"
#include "logging/ts_print.h"

namespace tests {
namespace {

// Milliseconds without data, times the reconnect step, after which every
// connection is reconnected.
constexpr int64_t kSilenceStepMs = 10000;

}  // namespace

DownloadMeter::DownloadMeter(const Settings& settings, MeterReports reports,
                             const wire::ClientMessageBuilder& stop_builder)
    : m_settings(settings), m_reports(std::move(reports)), m_stopBuilder(stop_builder) {}

// Joins the timer before destroying any handle, because that thread polls and reconnects the same
// handles. It sends no stop message and reports nothing. The join also means the meter must not be
// destroyed from inside a progress or final callback, which runs on the timer thread itself.
DownloadMeter::~DownloadMeter() {
  m_stop.store(true);
  if (m_timer.joinable()) m_timer.join();
  for (ts::TSTCHandle h : Handles()) {
    ts::TSTCStop(h);
    ts::TSTCDestroy(h);
    TSSleep(1);
  }
}

void DownloadMeter::Start() {
  uint64_t now = static_cast<uint64_t>(getTimeMs());
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The times must be set before the thread exists, since its first pass already compares the
    // clock with them.
    m_measureStart = m_lastDataTime = m_lastReportTime = now;
  }
  try {
    m_timer = std::thread(&DownloadMeter::TimerThread, this);
  } catch (const std::system_error& e) {
    TSPrint("pthread_create fail[%d]\n", e.code().value());
  }
}

// Returns false, with nothing added to the list, when no handle could be made. After a success the
// meter owns the handle and the destructor destroys it.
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
  // Listed first, so that Stop and the destructor can reach the connection from the moment it
  // starts connecting.
  ts::TSTCReconnect(h, 1);
  return true;
}

// Ends the run for the owner. It returns 1 whether or not it was first, but only the first call
// that finds the run still going sends the messages and reports the reason. The timer thread is
// not joined here; it sees m_stop on its next pass.
int DownloadMeter::Stop(int reason) {
  if (m_stop.exchange(true)) return 1;
  SendStopMessages();
  if (m_reports.stopped) m_reports.stopped(reason);
  return 1;
}

// Only logs. A closed connection is not reopened from here; the silence check in TimerThread does
// that once data has stopped on all connections.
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
  // Build receives a bare pointer and no length, so the buffer is kept at least kHelloSize long
  // even when stopBufferSize is smaller. What goes out is the length Build returns, not the buffer
  // size.
  std::vector<uint8_t> buffer(std::max(m_settings.stopBufferSize, wire::kHelloSize), wire::kFiller);
  size_t size = m_stopBuilder.Build(0, wire::EPacket_ClientStop, buffer.data());
  for (ts::TSTCHandle h : handles) {
    TSPrint("tcpClient: %d\n", h);
    ts::TSTCSend(h, buffer.data(), static_cast<int>(size));
    // The pause is spent on the caller's thread: with 8 connections, Stop takes at least 160 ms.
    TSSleep(20);
  }
  TSPrint("StopTcpDown finish\n");
}

// Runs on the timer thread without m_mutex held, as it takes the lock itself twice. Each reading
// is added to the connection's total, so it counts as the bytes since the previous reading.
void DownloadMeter::Poll(int64_t now) {
  std::vector<ts::TSTCHandle> handles = Handles();
  std::vector<int64_t> received(handles.size(), 0);
  for (size_t i = 0; i < handles.size(); ++i) ts::TSTCReadReceived(handles[i], &received[i]);
  std::lock_guard<std::mutex> lock(m_mutex);
  uint64_t sum = 0;
  // The list only grows, so the first handles.size() entries are these.
  for (size_t i = 0; i < handles.size(); ++i) {
    // A negative reading counts as 0; cast directly to unsigned it would become a huge byte count.
    uint64_t n = static_cast<uint64_t>(std::max<int64_t>(received[i], 0));
    m_connections[i].total += n;
    m_connections[i].lastPoll = n;
    sum += n;
  }
  // A poll that finds nothing leaves m_lastDataTime alone, which is what lets the idle time grow.
  // Data on a single connection is enough to reset the idle time and the reconnect step for all of
  // them.
  if (sum > 0) {
    m_intervalBytes = sum;
    m_totalBytes += sum;
    m_lastDataTime = static_cast<uint64_t>(now);
    m_reconnectStep = 1;
  }
}

// Needs m_mutex held. The division drops the fraction: 1,250,900 bytes in 1000 ms give 1250 bytes
// per ms, logged as 10 Mbit/s. An interval of 0 ms logs 0 instead of dividing by zero.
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

// Needs m_mutex held, and starts a new interval as a side effect. With measuring begun at 1000 and
// the last report at 5000, a call with t = 6003 gives an interval of 1003 ms and a total of 5003
// ms. A t before either start gives 0 rather than a wrapped unsigned value.
wire::QosRecord DownloadMeter::BuildRecordLocked(int64_t t) {
  wire::QosRecord r;
  r.type = m_settings.recordType;
  r.reportTime = static_cast<uint64_t>(t);
  r.interval.bytes = m_intervalBytes;
  r.interval.durationMs =
      static_cast<uint32_t>(std::max<int64_t>(t - static_cast<int64_t>(m_lastReportTime), 0));
  r.total.bytes = m_totalBytes;
  r.total.durationMs =
      static_cast<uint32_t>(std::max<int64_t>(t - static_cast<int64_t>(m_measureStart), 0));
  r.packetsize = m_settings.recordPacketsize;
  m_lastReportTime = static_cast<uint64_t>(t);
  m_intervalBytes = 0;
  return r;
}

void DownloadMeter::TimerThread() {
  TSPrint("TimerThread Create\n");
  const int64_t no_flow_ms = static_cast<int64_t>(m_settings.noFlowSeconds) * 1000;
  const int64_t duration_ms = static_cast<int64_t>(m_settings.durationSeconds) * 1000;
  bool measuring = false;
  while (!m_stop.load()) {
    int64_t now = getTimeMs();
    int64_t last_report;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      last_report = static_cast<int64_t>(m_lastReportTime);
    }
    if (now - last_report >= 1000) {
      Poll(now);
      std::unique_lock<std::mutex> lock(m_mutex);
      if (measuring) {
        wire::QosRecord record = BuildRecordLocked(now);
        if (m_settings.logConnections) LogConnectionsLocked(record.interval.durationMs);
        lock.unlock();
        if (m_reports.progress) m_reports.progress(record);
        lock.lock();
      } else {
        // The first tick only sets the baseline: the bytes polled so far are dropped and measuring
        // starts now. With Start at 0 and a duration of 10 s, the run therefore ends at about 11
        // s.
        m_measureStart = m_lastReportTime = static_cast<uint64_t>(now);
        m_intervalBytes = m_totalBytes = 0;
        for (Connection& c : m_connections) c.lastPoll = c.total = 0;
      }
      m_intervalBytes = 0;
      for (Connection& c : m_connections) c.lastPoll = 0;
      measuring = true;
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    int64_t idle = now - static_cast<int64_t>(m_lastDataTime);
    // Checked before the duration and the reconnect, so it wins when several are due in one pass.
    // With noFlowSeconds at 10 or less, the reconnect below is never reached.
    if (idle >= no_flow_ms) {
      lock.unlock();
      TSPrint("lastTime:%lld, no_flow_timeout:%d\n", static_cast<long long>(idle),
              m_settings.noFlowSeconds);
      if (m_stop.exchange(true)) break;  // the engine stopped the test first
      if (m_reports.stopped) m_reports.stopped(1);
      TSPrint("EUdpStopType_NoFlow\n");
      break;
    }
    if (now - static_cast<int64_t>(m_measureStart) >= duration_ms) {
      lock.unlock();
      if (m_stop.exchange(true)) break;
      TSPrint("test finish\n");
      if (!m_summarySent.exchange(true)) {
        TSPrint("updataClientInfo EUpdata_Finish");
        // Counts what arrived since the last report tick. The end comes a
        // few ms before the tick that would have polled it (ticks drift
        // later than the start), so without this poll the final record
        // would end at the previous tick, one second short.
        Poll(now);
        lock.lock();
        // The record ends at the last poll that found data, so a silent tail does not lengthen the
        // measured time.
        wire::QosRecord record = BuildRecordLocked(static_cast<int64_t>(m_lastDataTime));
        lock.unlock();
        if (m_reports.final) m_reports.final(record);
      }
      break;
    }
    // Idle time counts from the last data, not from the last reconnect. From step 1 the reconnects
    // come at 10 s, 20 s and 30 s of silence, until a poll finds data and sets the step back to 1.
    if (idle >= m_reconnectStep * kSilenceStepMs) {
      m_reconnectStep += 1;
      lock.unlock();
      for (ts::TSTCHandle h : Handles()) ts::TSTCReconnect(h, 1);
      continue;
    }
    lock.unlock();
    TSSleep(5);
  }
  TSPrint("TimerThread Destroy\n");
}

}  // namespace tests
