/*
 * Measures upload throughput for an owner that adds sender threads one at a time and receives the
 * results through callbacks. Start launches the timer thread, and StartSender runs a sender that
 * fills one numbered slot and the shared totals. The timer reports once a second, reconnects
 * stalled connections and ends the run on lack of traffic or after the set duration. End, the
 * timer and the destructor all compete for m_finished, so at most one final or stopped report is
 * made. m_mutex guards the totals, times and connection list.
 */
#include "engine/tests/tcp_upload_meter.h"

#include <algorithm>
#include <system_error>

#include "engine/base/ts_clock.h"
#include "engine/tests/tcp_data_connection.h"
#include "logging/ts_print.h"

namespace tests {
namespace {

// Milliseconds without a successful send, times the stall factor, after
// which every connection is reconnected.
constexpr int64_t kStallStepMs = 2000;

}  // namespace

// One slot exists per possible sender, and the number is fixed for the meter's lifetime. A
// negative slotCount gives an empty array, and StartSender then refuses every slot.
UploadMeter::UploadMeter(const Settings& settings, MeterReports reports)
    : m_settings(settings),
      m_reports(std::move(reports)),
      m_slots(new Slot[static_cast<size_t>(std::max(settings.slotCount, 0))]) {}

// Reports nothing: with the flag set here, a timer that has not yet claimed the ending leaves
// without a callback. The joins include the timer, so the meter must not be destroyed from a
// callback the timer is running.
UploadMeter::~UploadMeter() {
  m_finished.store(true);
  // Wakes senders blocked in a send; each sender destroys its own
  // connection, and a sender still connecting sees the flag afterwards.
  StopConnections();
  for (auto& t : m_threads) t.join();
}

void UploadMeter::Start() {
  int64_t now = getTimeMs();
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Set before the timer exists, because its first pass measures idle and elapsed time from
    // these values.
    m_startTime = m_lastDataTime = m_lastReportTime = now;
  }
  try {
    m_threads.emplace_back(&UploadMeter::TimerThread, this);
  } catch (const std::system_error& e) {
    TSPrint("pthread_create fail[%d]\n", e.code().value());
  }
}

// The thread gets its own copies of params and builder, so the caller's objects may go away after
// the return. A slot outside 0 to slotCount - 1 is ignored silently. Two senders must not share a
// slot, as the second would zero the first one's figures. m_threads has no lock, so calls to this,
// Start and the destructor must not overlap.
void UploadMeter::StartSender(int slot, const engine::TestParams& params,
                              const wire::ClientMessageBuilder& builder, int delay_ms,
                              uint8_t reserved) {
  if (slot < 0 || slot >= m_settings.slotCount) return;
  try {
    m_threads.emplace_back(&UploadMeter::SenderThread, this, slot, params, builder, delay_ms,
                           reserved);
  } catch (const std::system_error& e) {
    TSPrint("pthread_create fail[%d]\n", e.code().value());
  }
}

// Does nothing if the run has already ended; otherwise it reports the reason on the caller's
// thread. It neither stops connections nor joins: the timer sees the flag on its next pass and
// calls StopConnections.
void UploadMeter::End(int reason) {
  if (m_finished.exchange(true)) return;
  if (m_reports.stopped) m_reports.stopped(reason);
}

// Copies the list so that the TSTC calls are made without m_mutex.
void UploadMeter::StopConnections() {
  std::vector<Listed> listed;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    listed = m_connections;
  }
  for (const Listed& l : listed) ts::TSTCStop(l.handle);
}

// Opens, uses and destroys one connection. The delay is rounded up to whole 10 ms steps, so 25
// becomes 30, and is cut short when the run ends. If the connection cannot be opened the sender
// just leaves, and the others carry on.
void UploadMeter::SenderThread(int slot, engine::TestParams params,
                               wire::ClientMessageBuilder builder, int delay_ms, uint8_t reserved) {
  // Senders start 10 ms apart, as if started one by one.
  for (int waited = 0; waited < delay_ms && !m_finished.load(); waited += 10) TSSleep(10);
  if (m_finished.load()) return;
  const size_t packet = static_cast<size_t>(std::max(params.packetsize, 0));
  // Large enough for the header Build writes, even when packetsize is smaller or negative; the
  // length sent is still the packet size.
  std::vector<uint8_t> buffer(std::max(packet, wire::kClientHeaderSize), wire::kFiller);
  ts::TSTCHandle h = OpenTcpDataConnection(params, this, &OnConnectionEvent, builder,
                                           static_cast<int32_t>(packet), reserved);
  if (h == 0) {
    TSPrint("sendTcpPro InitTcpClient fail!");
    return;
  }
  // Cleared before the first send, so the slot starts from zero even if an earlier sender used it.
  Slot& mine = m_slots[static_cast<size_t>(slot)];
  mine.interval.store(0);
  mine.total.store(0);
  {
    // Listed before connecting, so the end of the run reaches it even
    // while it is still connecting.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_connections.push_back(Listed{h, slot});
  }
  TSPrint("sendTcpPro start: %d\n", h);
  if (!m_finished.load() && ts::TSConnServer(h, nullptr) != 0) TSPrint("TSTCConnect failure\n");
  // The data header is written once and the same bytes go out every time.
  builder.Build(0, wire::EPacket_ClientData, buffer.data());
  const int length = static_cast<int>(packet);
  while (true) {
    if (m_finished.load()) {
      TSPrint("UninitTcpClient: %d\n", h);
      ts::TSTCStop(h);
      ts::TSTCDestroy(h);
      break;
    }
    int n = ts::TSTCSend(h, buffer.data(), length);
    // Waits longer after -1 than after other unsent results, so a broken connection is not
    // hammered. Neither case updates m_lastDataTime, so the stall and no-flow checks keep
    // counting.
    if (n == -1) {
      TSSleep(100);
      continue;
    }
    if (n <= 0) {
      TSSleep(2);
      continue;
    }
    // The slot is updated before the lock is taken, so a report in between sees this send in the
    // slot but not yet in the shared totals. Logged figures per connection can therefore differ
    // slightly from the record.
    mine.interval.fetch_add(n);
    mine.total.fetch_add(n);
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_dataSeen = true;
      m_lastDataTime = std::max(m_lastDataTime, getTimeMs());
      m_sends += 1;
      m_intervalBytes += n;
      m_totalBytes += n;
      m_stallFactor = 1;
    }
    TSSleep(2);
  }
  TSPrint("sendTcpPro Destroy: %d\n", h);
}

// Needs m_mutex held, for the connection list. With logSlots at 4 it prints slots 0 to 3 whether
// used or not, limited by slotCount; a negative value prints the slots of the listed connections,
// in the order they were listed.
void UploadMeter::LogConnectionsLocked(int64_t interval_ms) {
  std::vector<int> slots;
  if (m_settings.logSlots >= 0) {
    for (int i = 0; i < m_settings.logSlots && i < m_settings.slotCount; ++i) slots.push_back(i);
  } else {
    for (const Listed& l : m_connections) slots.push_back(l.slot);
  }
  std::vector<ConnectionFigures> figures;
  for (int i : slots) {
    const Slot& s = m_slots[static_cast<size_t>(i)];
    // Bytes per ms times 8 / 1000 is Mbit/s: 2,500,000 bytes in 1000 ms give 20. An empty interval
    // gives 0 rather than a division by zero.
    double mbit =
        interval_ms > 0 ? static_cast<double>(s.interval.load()) / interval_ms * 8 / 1000 : 0.0;
    figures.push_back(ConnectionFigures{i, mbit, static_cast<double>(s.total.load())});
  }
  LogConnectionFigures(
      m_settings.logSlots >= 0 ? m_settings.logSlots : static_cast<int>(slots.size()), figures);
}

// Needs m_mutex held. Building a record also closes the interval, so each call must be for a
// record that is really delivered, or its bytes vanish from the interval figures.
wire::QosRecord UploadMeter::BuildRecordLocked(int64_t t) {
  wire::QosRecord r;
  r.type = m_settings.recordType;
  r.reportTime = static_cast<uint64_t>(t);
  int64_t interval_ms = std::max<int64_t>(t - m_lastReportTime, 0);
  r.interval.bytes = static_cast<uint64_t>(m_intervalBytes);
  r.interval.durationMs = static_cast<uint32_t>(interval_ms);
  r.total.bytes = static_cast<uint64_t>(m_totalBytes);
  r.total.durationMs = static_cast<uint32_t>(std::max<int64_t>(t - m_startTime, 0));
  // The packet fields are filled only on request; otherwise they keep the record's initial values.
  if (m_settings.recordSends) {
    r.interval.packets = static_cast<uint32_t>(m_sends);
    r.total.packets = static_cast<uint32_t>(m_sends);
  }
  r.packetsize = m_settings.recordPacketsize;
  LogConnectionsLocked(interval_ms);
  // Must come after the logging, which reads these same interval counters.
  for (int i = 0; i < m_settings.slotCount; ++i) m_slots[static_cast<size_t>(i)].interval.store(0);
  m_lastReportTime = t;
  m_intervalBytes = 0;
  return r;
}

// Each pass checks the tick, then lack of traffic, then the duration, then a stall. If no traffic
// and the duration fall due together, the run ends as stopped with reason 1 and no final record.
void UploadMeter::TimerThread() {
  TSPrint("TimerThread Create\n");
  const int64_t no_flow_ms = static_cast<int64_t>(m_settings.noFlowSeconds) * 1000;
  const int64_t duration_ms = static_cast<int64_t>(m_settings.durationSeconds) * 1000;
  const size_t slot_count = static_cast<size_t>(std::max(m_settings.slotCount, 0));
  bool first_tick = true;
  while (!m_finished.load()) {
    int64_t now = getTimeMs();
    std::unique_lock<std::mutex> lock(m_mutex);
    if (now - m_lastReportTime >= 1000) {
      if (first_tick) {
        // What was sent before this moment is not measured.
        first_tick = false;
        // Restarts the clock as well as the counters, so the duration counts from this first tick,
        // at least 1000 ms after Start. m_lastDataTime is kept, so idle time runs on across the
        // change.
        m_startTime = m_lastReportTime = now;
        m_intervalBytes = m_totalBytes = 0;
        for (size_t i = 0; i < slot_count; ++i) {
          m_slots[i].interval.store(0);
          m_slots[i].total.store(0);
        }
      } else {
        // The record starts the next interval; what the senders add while
        // it is delivered belongs to that interval.
        wire::QosRecord record = BuildRecordLocked(now);
        lock.unlock();
        if (m_reports.progress) m_reports.progress(record);
        lock.lock();
      }
    }
    if (now - m_lastDataTime >= no_flow_ms) {
      TSPrint("lastTime:%lld, no_flow_timeout:%d\n", static_cast<long long>(now - m_lastDataTime),
              m_settings.noFlowSeconds);
      lock.unlock();
      if (m_finished.exchange(true)) break;  // ended by the owner first
      if (m_reports.stopped) m_reports.stopped(1);
      TSPrint("EUdpStopType_NoFlow\n");
      break;
    }
    if (now - m_startTime >= duration_ms) {
      // Leaving with the lock held is fine here: it is released as the loop body ends, before
      // StopConnections takes it again.
      if (m_finished.exchange(true)) break;
      TSPrint("test finish\n");
      if (!m_finalReported) {
        TSPrint("updataClientInfo EUpdata_Finish");
        m_finalReported = true;
        // No extra reading is needed first, because senders add their bytes as they go. Ending at
        // the last successful send keeps an idle tail out of the duration; if that send came
        // before the last report, the interval is 0 ms.
        wire::QosRecord record = BuildRecordLocked(m_lastDataTime);
        lock.unlock();
        if (m_reports.final) m_reports.final(record);
      }
      break;
    }
    // With the factor at 1, reconnects come 2 s, 4 s and 6 s after the last successful send. One
    // success on any connection sets the factor back to 1.
    if (m_dataSeen && now - m_lastDataTime >= kStallStepMs * m_stallFactor) {
      TSPrint("end:%lld, lasttime: %lld, cost: %lld!\n", static_cast<long long>(now),
              static_cast<long long>(m_lastDataTime), static_cast<long long>(now - m_lastDataTime));
      std::vector<Listed> listed = m_connections;
      m_stallFactor += 1;
      lock.unlock();
      for (const Listed& l : listed) {
        ts::TSTCReconnect(l.handle, 1);
        TSSleep(20);
      }
      continue;
    }
    lock.unlock();
    TSSleep(5);
  }
  // Every exit reaches this with m_finished set. Senders blocked in a send are released and
  // destroy their own connections.
  StopConnections();
  TSPrint("TimerThread Destroy\n");
}

}  // namespace tests
