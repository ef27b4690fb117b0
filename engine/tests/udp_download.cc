/*
 * Runs one download test around counters that two sides share: OnData adds each delivery to them,
 * and TimerThread turns them into records through BuildRecordLocked. DoTest opens the control
 * connection and data socket, sets the times and starts the threads. A run can end in TimerThread
 * or, through HandleControl, on the control thread; m_summarySent lets just one of them report,
 * and m_stop ends both thread loops.
 */
#include "engine/tests/udp_download.h"

#include <algorithm>
#include <system_error>

#include "engine/base/ts_clock.h"
#include "engine/tests/udp_common.h"
#include "logging/ts_print.h"

namespace tests {
namespace {

uint64_t NowMs() { return static_cast<uint64_t>(getTimeMs()); }

// Gives 0 when `to` is earlier, where the unsigned difference would wrap. The final record needs
// this: with the last report at 11,000 and the last data at 10,400, its interval is 0 ms, not
// about 4.29 billion.
uint32_t SpanMs(uint64_t from, uint64_t to) {
  return to > from ? static_cast<uint32_t>(to - from) : 0;
}

}  // namespace

// m_stop comes first because both loops poll it, and the joins come before the closes because the
// threads use m_udp.
UdpDownloadTest::~UdpDownloadTest() {
  m_stop.store(true);
  if (m_responder.joinable()) m_responder.join();
  if (m_timer.joinable()) m_timer.join();
  CloseControlConnection(&m_control);
  CloseDataSocket(&m_udp);
}

int UdpDownloadTest::InitConfig(engine::TestParams params) {
  m_initialised = ConfigureUdpTest("UDPDOWN", 0, params, &m_params);
  if (!m_initialised) return -1;
  m_builder = std::make_unique<wire::ClientMessageBuilder>(wire::DrawClientId(), m_params.Encode(),
                                                           m_params.packetsize);
  m_packetsize = params.packetsize;
  return 0;
}

int UdpDownloadTest::DoTest() {
  TSPrint("UDPDOWN %s\n", "DoTest");
  if (!m_initialised) {
    TSPrint("no init\n");
    return 0;
  }
  // HandleControl may run from here on, so m_builder must already exist. A finish arriving this
  // early still holds, since nothing below clears m_stop.
  ts::TSTCHandle control = OpenControlConnection(m_params, this, &OnControl, *m_builder, 5, 5);
  if (control == 0) {
    RaiseEvent(engine::kEventNoConnection, nullptr);
    return 0;
  }
  m_control.store(control);
  m_udp.store(OpenDataSocket(m_params, ts::kTSUCSend | ts::kTSUCReceive, this, &OnData));
  RaiseEvent(engine::kEventStarted, nullptr);
  {
    // Left at 0, m_lastReportTime would make the timer's first tick fall at once instead of a
    // second later.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_measureStart = m_lastDataTime = m_lastReportTime = NowMs();
  }
  m_dataSeen.store(false);
  try {
    m_responder = std::thread(&UdpDownloadTest::ResponseThread, this);
    m_timer = std::thread(&UdpDownloadTest::TimerThread, this);
  } catch (const std::system_error& e) {
    TSPrint("pthread_create fail[%d]\n", e.code().value());
  }
  ts::TSUCStart(m_udp.load());
  return 0;
}

int UdpDownloadTest::Finish() {
  CloseControlConnection(&m_control);
  // After the stop no delivery runs any more.
  CloseDataSocket(&m_udp);
  return 0;
}

void UdpDownloadTest::ResponseThread() {
  SendResponses(*m_builder, m_udp.load(), m_packetsize, m_params.time2,
                [this] { return m_stop.load() || m_serverStarted.load(); });
}

void UdpDownloadTest::OnData(void* owner, ts::TSUCHandle object, int event, const void* data,
                             int length) {
  if (event != ts::kTSUCEventCount || length <= 0) return;
  auto* self = static_cast<UdpDownloadTest*>(owner);
  const uint64_t at = DeliveryDataTimeMs(data, NowMs());
  std::lock_guard<std::mutex> lock(self->m_mutex);
  // Set under the mutex, so a timer pass that sees the flag and then locks also finds this
  // delivery's time and bytes.
  self->m_dataSeen.store(true);
  self->m_lastDataTime = std::max(self->m_lastDataTime, at);
  self->m_deliveries += 1;
  self->m_intervalBytes += static_cast<uint64_t>(length);
  self->m_totalBytes += static_cast<uint64_t>(length);
}

// Clears just the interval bytes; m_deliveries runs on, so both `packets` fields carry the same
// running count.
wire::QosRecord UdpDownloadTest::BuildRecordLocked(uint64_t t) {
  wire::QosRecord r;
  r.type = static_cast<uint32_t>(m_params.type);
  r.reportTime = t;
  r.interval.bytes = m_intervalBytes;
  r.interval.durationMs = SpanMs(m_lastReportTime, t);
  r.interval.packets = m_deliveries;
  r.total.bytes = m_totalBytes;
  r.total.durationMs = SpanMs(m_measureStart, t);
  r.total.packets = m_deliveries;
  r.packetsize = static_cast<uint32_t>(m_packetsize);
  m_lastReportTime = t;
  m_intervalBytes = 0;
  return r;
}

// The control thread and the timer thread may both get here; the exchange lets the first one
// through.
void UdpDownloadTest::ReportFinal() {
  m_stop.store(true);
  if (m_summarySent.exchange(true)) return;
  TSPrint("updataClientInfo EUpdata_Finish");
  wire::QosRecord record;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The final span ends at the last data delivery.
    record = BuildRecordLocked(m_lastDataTime);
  }
  RaiseFinal(record);
}

void UdpDownloadTest::TimerThread() {
  TSPrint("TimerThread Create");
  // A negative setting counts as 0; cast unclamped, it would become an enormous limit.
  const uint64_t no_flow_ms = static_cast<uint64_t>(std::max(m_params.nodataflowtimeout, 0)) * 1000;
  const uint64_t duration_ms = static_cast<uint64_t>(std::max(m_params.time2, 0)) * 1000;
  bool measuring = false;
  while (!m_stop.load()) {
    if (!m_dataSeen.load()) {
      TSSleep(100);
      continue;
    }
    uint64_t now = NowMs();
    std::unique_lock<std::mutex> lock(m_mutex);
    // Ticks drift: after a report at 5,000 the next may come at 6,003 and then not before 7,003,
    // so a rate must use the record's durationMs, not a flat second.
    if (now >= m_lastReportTime + 1000) {
      if (measuring) {
        wire::QosRecord record = BuildRecordLocked(now);
        lock.unlock();
        ReportProgress(record);
        lock.lock();
      } else {
        // The bytes received before this tick are not measured. Those the
        // data socket counted but has not reported yet would otherwise
        // arrive with the first delivery and be taken for measured bytes.
        lock.unlock();
        ts::TSUCDiscardCount(m_udp.load(), nullptr);
        // Read again because the discard takes time; deliveries counted while the lock was free
        // are zeroed below too.
        now = NowMs();
        lock.lock();
        m_measureStart = m_lastReportTime = now;
        m_intervalBytes = m_totalBytes = 0;
      }
      measuring = true;
    }
    const uint64_t last_data = m_lastDataTime;
    const uint64_t measure_start = m_measureStart;
    lock.unlock();
    // Tested before the duration, so when both limits are reached in one pass the run ends as
    // stopped, without a final record.
    if (now >= last_data + no_flow_ms) {
      TSPrint("lastTime:%lld, no_flow_timeout:%d\n", static_cast<long long>(last_data),
              m_params.nodataflowtimeout);
      m_stop.store(true);
      if (!m_summarySent.exchange(true)) {
        RaiseStopped(1);
        TSPrint("EUdpStopType_NoFlow\n");
      }
      break;
    }
    // The first tick has already moved measure_start, so a 1 s duration still gets its measured
    // second.
    if (now >= measure_start + duration_ms) {
      m_stop.store(true);
      TSPrint("test finish\n");
      ReportFinal();
      break;
    }
    TSSleep(5);
  }
  TSPrint("TimerThread Destroy");
}

void UdpDownloadTest::OnControl(void* owner, ts::TSTCHandle connection, int event, const void* data,
                                int length) {
  // A negative length would turn into a huge size_t in the cast below.
  if (event != ts::kTSTCEventData || length < 0) return;
  static_cast<UdpDownloadTest*>(owner)->HandleControl(static_cast<const uint8_t*>(data),
                                                      static_cast<size_t>(length));
}

int UdpDownloadTest::HandleControl(const uint8_t* body, size_t length) {
  if (!m_builder) return -1;  // not configured
  wire::ServerPacketHeader h;
  if (!wire::ValidateServerPacket(body, length, m_builder->clientId(), m_stop.load(), &h)) {
    return -1;
  }
  if (h.command == wire::EPacket_ServerStart) {
    TSPrint("EPacket_ServerStart\n");
    // Ends the response sender only; measuring waits for data, not for this packet.
    m_serverStarted.store(true);
  } else if (h.command == wire::EPacket_ServerFinish) {
    ReportFinal();
  } else {
    TSPrint("Unknow Tcp Cmd:%d\n", static_cast<int>(h.command));
  }
  return 0;
}

}  // namespace tests
