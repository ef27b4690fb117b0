/*
 * Sends fixed-size messages over several TCP connections and measures how many bytes the sends
 * accept. InitConfig must succeed before DoTest, which starts one timer thread and one sender
 * thread per connection and returns at once; results arrive later as events. Senders add to the
 * shared counters after each successful send, and the timer turns those into records, reconnects
 * stalled connections and ends the test. m_finished is the common stop signal, and StopConnections
 * follows it to release senders blocked in a send.
 */
#include "engine/tests/tcp_upload.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <system_error>

#include "engine/base/ts_clock.h"
#include "engine/tests/tcp_data_connection.h"
#include "logging/ts_print.h"

namespace tests {
namespace {

// Milliseconds without a successful send, times the stall factor, after
// which every connection is reconnected.
constexpr int64_t kStallStepMs = 2000;

// Zero and negative values both count as not set: 0 or -1 gives the fallback, 65536 stays as it
// is.
int32_t OrDefault(int32_t value, int32_t fallback) { return value <= 0 ? fallback : value; }

}  // namespace

// The flag must be set before the connections are stopped. A sender that lists its connection too
// late for the copy in StopConnections then sees the flag and skips connecting, so the joins do
// not wait for a connection nobody stopped.
TcpUploadTest::~TcpUploadTest() {
  m_finished.store(true);
  StopConnections();
  for (auto& t : m_threads) t.join();
}

// Accepts only protocal 1 with type 1. A rejected call also clears m_initialised, so DoTest
// refuses to run even if an earlier call had succeeded.
int TcpUploadTest::InitConfig(engine::TestParams params) {
  TSPrint("TCPUP %s\n", "InitConfig");
  if (params.protocal != 1 || params.type != 1) {
    TSPrint("Param's Error, protocal:%d, type:%d\n", params.protocal, params.type);
    m_initialised = false;
    return -1;
  }
  m_params = params;
  m_params.tcpwinsize = OrDefault(m_params.tcpwinsize, 2097152);
  m_params.buffersize2 = OrDefault(m_params.buffersize2, 1048576);
  m_params.buffersize = OrDefault(m_params.buffersize, 1048576);
  m_threadcount = std::max(0, m_params.threadcount);
  // The cap keeps every sender index inside m_slots, which has exactly kMaxTcpConnections entries.
  // A request for 300 runs 255, and a negative one runs none.
  if (m_threadcount > kMaxTcpConnections) {
    TSPrint("only support [%d] thread\n", kMaxTcpConnections);
    m_threadcount = kMaxTcpConnections;
  }
  // Built last, so that the encoded parameters already contain the defaults filled in above. All
  // senders share this one builder.
  m_builder = std::make_unique<wire::ClientMessageBuilder>(wire::DrawClientId(), m_params.Encode(),
                                                           m_params.packetsize);
  m_initialised = true;
  return 0;
}

int TcpUploadTest::DoTest() {
  TSPrint("TCPUP %s\n", "DoTest");
  if (!m_initialised) {
    TSPrint("no init\n");
    return -1;
  }
  // Raised before any thread starts, so no progress or final event can come ahead of it.
  RaiseEvent(engine::kEventStarted, nullptr);
  int64_t now = getTimeMs();
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_startTime = m_lastDataTime = m_lastReportTime = now;
  }
  // If a thread cannot be created, those already started keep running and stay in m_threads for
  // the destructor to join.
  try {
    m_threads.emplace_back(&TcpUploadTest::TimerThread, this);
    for (int i = 0; i < m_threadcount; ++i)
      m_threads.emplace_back(&TcpUploadTest::SenderThread, this, i);
  } catch (const std::system_error& e) {
    TSPrint("pthread_create fail[%d]\n", e.code().value());
  }
  return 0;
}

// Works on a copy so that m_mutex is free during the TSTC calls; senders need it after each
// successful send.
void TcpUploadTest::StopConnections() {
  std::vector<ts::TSTCHandle> handles;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    handles = m_connections;
  }
  // Wakes senders blocked in a send; each sender destroys its own.
  for (ts::TSTCHandle h : handles) ts::TSTCStop(h);
}

// Body of one sender, which owns its connection from opening to destruction. The index picks both
// its start delay and its slot. The delay is slept in 10 ms pieces, so even the last of 255
// senders, due after 2540 ms, notices the end of the test quickly.
void TcpUploadTest::SenderThread(int index) {
  // Senders start 10 ms apart, as if started one by one.
  for (int waited = 0; waited < index * 10 && !m_finished.load(); waited += 10) TSSleep(10);
  if (m_finished.load()) return;
  const size_t packet = static_cast<size_t>(std::max(m_params.packetsize, 0));
  // The header is written into this buffer whatever the packet size, so it must hold at least
  // kClientHeaderSize bytes even if fewer are sent.
  std::vector<uint8_t> buffer(std::max(packet, wire::kClientHeaderSize), wire::kFiller);
  ts::TSTCHandle h = OpenTcpDataConnection(m_params, this, &OnConnectionEvent, *m_builder,
                                           static_cast<int32_t>(packet));
  if (h == 0) {
    TSPrint("sendTcpPro InitTcpClient fail!");
    return;
  }
  m_slots[index].interval.store(0);
  m_slots[index].total.store(0);
  {
    // Listed before connecting, so the end of the test reaches it even
    // while it is still connecting.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_connections.push_back(h);
  }
  TSPrint("sendTcpPro start: %d\n", h);
  if (!m_finished.load() && ts::TSConnServer(h, nullptr) != 0) TSPrint("TSTCConnect failure\n");
  // The data header is written once and the same bytes go out every time.
  m_builder->Build(0, wire::EPacket_ClientData, buffer.data());
  const int length = static_cast<int>(packet);
  while (true) {
    if (m_finished.load()) {
      TSPrint("UninitTcpClient: %d\n", h);
      ts::TSTCStop(h);
      ts::TSTCDestroy(h);
      break;
    }
    int n = ts::TSTCSend(h, buffer.data(), length);
    // Failed and empty sends touch neither the counters nor m_lastDataTime. That lets the timer
    // see a stall and reconnect, while this loop simply keeps trying.
    if (n == -1) {
      TSSleep(100);
      continue;
    }
    if (n <= 0) {
      TSSleep(2);
      continue;
    }
    m_slots[index].interval.fetch_add(n);
    m_slots[index].total.fetch_add(n);
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_dataSeen = true;
      // Keeps the time from moving backwards. It can still be later than the `now` the timer read
      // before taking the lock; the difference is then negative and triggers no timeout.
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

// Prints one entry for each configured connection, including those that have not started yet.
// 1,250,000 bytes in 1000 ms print as 10.00M in the speed line (Mbit/s); the size line is in
// millions of bytes.
void TcpUploadTest::LogConnectionsLocked(int64_t interval_ms) {
  std::string speed = "Speed[" + std::to_string(m_threadcount) + "]: ";
  std::string size = "TSize[" + std::to_string(m_threadcount) + "]: ";
  char item[64];
  for (int i = 0; i < m_threadcount; ++i) {
    double mbit = interval_ms > 0
                      ? static_cast<double>(m_slots[i].interval.load()) / interval_ms * 8 / 1000
                      : 0.0;
    snprintf(item, sizeof(item), "[%d] %.2fM,\t", i, mbit);
    speed += item;
    snprintf(item, sizeof(item), "[%d] %.2fM,\t", i, m_slots[i].total.load() / 1000000.0);
    size += item;
  }
  TSPrint("%s\n", speed.c_str());
  TSPrint("%s\n", size.c_str());
}

wire::QosRecord TcpUploadTest::BuildRecordLocked(int64_t t) {
  wire::QosRecord r;
  r.type = static_cast<uint32_t>(m_params.type);
  r.reportTime = static_cast<uint64_t>(t);
  // The final record passes m_lastDataTime, which can lie before the last report. With a report at
  // 20003 and the last send at 19998, the interval becomes 0 ms instead of wrapping around.
  int64_t interval_ms = std::max<int64_t>(t - m_lastReportTime, 0);
  r.interval.bytes = static_cast<uint64_t>(m_intervalBytes);
  r.interval.durationMs = static_cast<uint32_t>(interval_ms);
  r.interval.packets = static_cast<uint32_t>(m_sends);
  r.total.bytes = static_cast<uint64_t>(m_totalBytes);
  r.total.durationMs = static_cast<uint32_t>(std::max<int64_t>(t - m_startTime, 0));
  r.total.packets = static_cast<uint32_t>(m_sends);
  r.packetsize = static_cast<uint32_t>(m_params.packetsize);
  LogConnectionsLocked(interval_ms);
  m_lastReportTime = t;
  m_intervalBytes = 0;
  return r;
}

// Loops about every 5 ms until the test ends. Ticks are due 1000 ms after the previous one was
// handled, so they drift slightly later. The first tick moves the start: with DoTest at 0 and
// time2 at 10, measuring runs from about 1000 to 11000.
void TcpUploadTest::TimerThread() {
  TSPrint("TimerThread Create\n");
  const int64_t no_flow_ms = static_cast<int64_t>(m_params.nodataflowtimeout) * 1000;
  const int64_t duration_ms = static_cast<int64_t>(m_params.time2) * 1000;
  bool first_tick = true;
  while (!m_finished.load()) {
    int64_t now = getTimeMs();
    std::unique_lock<std::mutex> lock(m_mutex);
    if (now - m_lastReportTime >= 1000) {
      if (first_tick) {
        // What was sent before this moment is not measured.
        first_tick = false;
        m_startTime = m_lastReportTime = now;
        m_totalBytes = 0;
        for (Slot& s : m_slots) s.total.store(0);
      } else {
        wire::QosRecord record = BuildRecordLocked(now);
        // Event handlers run without the lock, so a slow one does not hold up the senders.
        lock.unlock();
        ReportProgress(record);
        lock.lock();
      }
      m_intervalBytes = 0;
      for (Slot& s : m_slots) s.interval.store(0);
    }
    if (now - m_lastDataTime >= no_flow_ms) {
      TSPrint("lastTime:%lld, no_flow_timeout:%d\n", static_cast<long long>(now - m_lastDataTime),
              m_params.nodataflowtimeout);
      m_finished.store(true);
      lock.unlock();
      RaiseStopped(1);
      TSPrint("EUdpStopType_NoFlow\n");
      break;
    }
    if (now - m_startTime >= duration_ms) {
      m_finished.store(true);
      TSPrint("test finish\n");
      if (!m_finalReported) {
        TSPrint("updataClientInfo EUpdata_Finish");
        m_finalReported = true;
        // Ends at the last successful send, not at `now`. With measuring from 1000, a last send at
        // 10950 and the end at 11000, the total duration is 9950 ms.
        wire::QosRecord record = BuildRecordLocked(m_lastDataTime);
        lock.unlock();
        RaiseFinal(record);
      }
      break;
    }
    // Needs at least one earlier successful send; a test that never sent anything is left to the
    // no-flow check. Any successful send resets the factor, so this fires only when all
    // connections are stalled together.
    if (m_dataSeen && now - m_lastDataTime >= kStallStepMs * m_stallFactor) {
      TSPrint("end:%lld, lasttime: %lld, cost: %lld!\n", static_cast<long long>(now),
              static_cast<long long>(m_lastDataTime), static_cast<long long>(now - m_lastDataTime));
      // The copy lets the lock go during the loop, which sleeps 20 ms per connection.
      std::vector<ts::TSTCHandle> handles = m_connections;
      m_stallFactor += 1;
      lock.unlock();
      for (ts::TSTCHandle h : handles) {
        ts::TSTCReconnect(h, 1);
        TSSleep(20);
      }
      continue;
    }
    lock.unlock();
    TSSleep(5);
  }
  // Runs on every way out of the loop, always with m_finished already set, so blocked senders
  // return and clean up without waiting for the destructor.
  StopConnections();
  TSPrint("TimerThread Destroy\n");
}

}  // namespace tests
