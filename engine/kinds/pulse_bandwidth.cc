#include "engine/kinds/pulse_bandwidth.h"

#include <sys/time.h>

#include <cstring>
#include <system_error>

#include "engine/base/ts_clock.h"
#include "engine/config/engine_extras.h"
#include "engine/config/speed_config.h"
#include "engine/kinds/pulse_upload.h"
#include "engine/kinds/udp_common.h"
#include "logging/ts_print.h"

namespace tests {
namespace {

uint64_t NowMs() { return static_cast<uint64_t>(getTimeMs()); }

int64_t WallUs() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

void JoinThread(std::thread* t) {
  if (t->joinable()) t->join();
}

}  // namespace

PulseTest::~PulseTest() {
  CloseControlConnection(&m_control);
  StopThreads();
  CloseDataSocket(&m_udp);
}

int PulseTest::InitConfig(engine::TestParams params) {
  TSPrint("%s %s\n", "PFMBID", "InitConfig");
  const int nettype = engine::GetEngineExtras().nettype;
  const int64_t down = engine::maxSpeedBytes(nettype, 0);
  const int64_t up = engine::maxSpeedBytes(nettype, engine::kSpeedDirectionUp);
  m_settings = ConfigurePulse(params, down, up, &m_params);
  m_builder = std::make_unique<wire::ClientMessageBuilder>(wire::DrawClientId(), m_params.Encode(),
                                                           m_params.packetsize);
  PulseAnalyzer::Config config;
  config.clientId = m_builder->clientId();
  config.packetsize = m_params.packetsize;
  config.reportUnits = m_settings.reportUnits;
  config.timeSeconds = m_params.time2;
  m_analyzer = std::make_unique<PulseAnalyzer>(config);
  m_stop.store(false);
  m_serverStarted.store(false);
  m_qosSeen.store(false);
  m_summarySent.store(false);
  m_queue = std::make_unique<PulseQueue>();
  m_initialised = true;
  return 0;
}

int PulseTest::DoTest() {
  TSPrint("%s %s\n", "PFMBID", "DoTest");
  if (!m_initialised) {
    TSPrint("no init\n");
    return 0;
  }
  RaiseEvent(engine::kEventPulseBegin, nullptr);
  ts::TSTCHandle control = OpenControlConnection(m_params, this, &OnControl, *m_builder, 1, 1);
  if (control == 0) return 0;
  m_control.store(control);
  RaiseEvent(engine::kEventPulseControl, nullptr);
  m_udp.store(OpenDataSocket(m_params, ts::kTSUCSend | ts::kTSUCReceive, this, &OnDatagram,
                             DataDelivery::kDatagrams));
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_analyzer->Begin(NowMs());
  }
  try {
    if (!Downloads()) {
      StartSender();
    } else {
      m_responder = std::thread([this] {
        SendResponses(*m_builder, m_udp.load(), m_params.packetsize, m_params.time2,
                      [this] { return m_stop.load() || m_serverStarted.load(); });
      });
      m_reader = std::thread(&PulseTest::ReaderThread, this);
    }
    m_timer = std::thread(&PulseTest::TimerThread, this);
  } catch (const std::system_error& e) {
    TSPrint("pthread_create fail[%d]\n", e.code().value());
  }
  ts::TSUCStart(m_udp.load());
  return 0;
}

int PulseTest::Finish() {
  // The control handler may start the sender: it ends first.
  CloseControlConnection(&m_control);
  StopThreads();
  // After the stop no datagram is delivered any more.
  CloseDataSocket(&m_udp);
  RaiseEvent(engine::kEventPulseFinishSlot, nullptr);
  return 0;
}

void PulseTest::StopThreads() {
  m_stop.store(true);
  {
    std::lock_guard<std::mutex> lock(m_threadsMutex);
    JoinThread(&m_sender);
  }
  JoinThread(&m_responder);
  JoinThread(&m_reader);
  JoinThread(&m_timer);
}

void PulseTest::StartSender() {
  std::lock_guard<std::mutex> lock(m_threadsMutex);
  if (m_sender.joinable() || m_stop.load()) return;
  PulseSenderJob job;
  job.clientId = m_builder->clientId();
  job.settings = m_settings;
  job.packetsize = m_params.packetsize;
  job.timeSeconds = m_params.time2;
  job.udp = m_udp.load();
  try {
    m_sender = std::thread([this, job] { RunPulseSender(job, &m_stop); });
  } catch (const std::system_error& e) {
    TSPrint("pthread_create fail[%d]\n", e.code().value());
  }
}

void PulseTest::OnDatagram(void* owner, ts::TSUCHandle object, int event, const void* data,
                           int length) {
  // A datagram shorter than the server header carries no window, sequence
  // or send time: it is dropped here rather than analysed from stale bytes.
  if (event != ts::kTSUCEventDatagram || data == nullptr ||
      length < static_cast<int>(wire::kServerHeaderSize)) {
    return;
  }
  auto* self = static_cast<PulseTest*>(owner);
  // When it reached the socket, however late this thread runs.
  const int64_t stamped = ts::TSUCDatagramReceiveUs();
  const int64_t recv_us = stamped > 0 ? stamped : WallUs();
  while (!self->m_queue->TryPush(static_cast<const uint8_t*>(data), static_cast<size_t>(length),
                                 recv_us)) {
    if (self->m_stop.load()) return;
    TSSleep(5);
  }
}

void PulseTest::ReaderThread() {
  TSPrint("QosThread Create\n");
  PulseItem item;
  while (!m_stop.load()) {
    if (!m_queue->Pop(&item)) {
      TSSleep(50);
      continue;
    }
    PulseAnalyzer::Step step;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      step = m_analyzer->Analyse(item.head, item.headBytes, item.length, item.recvUs);
    }
    if (step.first) RaiseEvent(engine::kEventFirstDatagram, nullptr);
    if (step.report) ReportProgress(step.record);
    if (step.timeUp && !m_summarySent.load()) ClientFinish();
  }
  TSPrint("QosThread Destroy\n");
}

void PulseTest::TimerThread() {
  TSPrint("TimerThread Create");
  const uint64_t no_flow_ms = static_cast<uint64_t>(std::max(m_params.nodataflowtimeout, 0)) * 1000;
  const uint64_t duration_ms = static_cast<uint64_t>(std::max(m_params.time2, 0)) * 1000;
  uint64_t last_status = NowMs();
  while (!m_stop.load()) {
    const uint64_t now = NowMs();
    const bool qos = m_qosSeen.load();
    if (now >= last_status + 1000 && (qos || !Downloads())) {
      last_status = now;
      uint8_t status[wire::kQosRecordSize];
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        wire::EncodeQosRecord(m_analyzer->Snapshot(), status);
      }
      RaiseEvent(engine::kEventPulseStatus, status);
    }
    if (Downloads() && qos) {
      uint64_t last_recv, measure_start;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        last_recv = m_analyzer->lastRecvTime();
        measure_start = m_analyzer->measureStart();
      }
      if (now >= last_recv + no_flow_ms) {
        TSPrint("lastTime:%lld, no_flow_timeout:%d\n", static_cast<long long>(last_recv),
                m_params.nodataflowtimeout);
        m_stop.store(true);
        int32_t reason = 1;
        RaiseEvent(engine::kEventPulseNoFlow, &reason);
        TSPrint("EUdpStopType_NoFlow\n");
        break;
      }
      if (now >= measure_start + duration_ms) {
        m_stop.store(true);
        TSPrint("test finish\n");
        if (!m_summarySent.load()) ClientFinish();
        break;
      }
    }
    TSSleep(qos ? 5 : 100);
  }
  TSPrint("TimerThread Destroy");
}

void PulseTest::ClientFinish() {
  m_stop.store(true);
  if (m_summarySent.exchange(true)) return;
  TSPrint("updataClientInfo EUpdata_Finish");
  uint8_t record[wire::kQosRecordSize];
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    wire::EncodeQosRecord(m_analyzer->Snapshot(), record);
  }
  // Download pulses only: these totals are the test's final figures (a
  // server summary reports them alike), and the summary may come too late
  // through a slow path, whose queue holds it behind the last pulse.
  RaiseEvent(m_params.type == 0 ? engine::kEventLastPacket : engine::kEventPulseFinished, record);
}

void PulseTest::OnControl(void* owner, ts::TSTCHandle connection, int event, const void* data,
                          int length) {
  if (event != ts::kTSTCEventData || length < 0) return;
  static_cast<PulseTest*>(owner)->HandleControl(static_cast<const uint8_t*>(data),
                                                static_cast<size_t>(length));
}

int PulseTest::HandleControl(const uint8_t* body, size_t length) {
  if (!m_builder) return -1;  // not configured
  wire::ServerPacketHeader h;
  if (!wire::ValidateServerPacket(body, length, m_builder->clientId(), m_summarySent.load(), &h) ||
      !wire::RecordFits(h, length)) {
    return -1;
  }
  const uint8_t* payload = body + wire::kServerHeaderSize;
  switch (h.command) {
    case wire::EPacket_ServerStart:
      TSPrint("EPacket_ServerStart\n");
      m_serverStarted.store(true);
      RaiseEvent(engine::kEventPulseStart1, nullptr);
      RaiseEvent(engine::kEventPulseStart2, nullptr);
      if (m_params.type == 2) StartSender();
      break;
    case wire::EPacket_ServerQos: {
      m_qosSeen.store(true);
      TSPrint("EPacket_ServerQos\n");
      wire::QosRecord record;
      wire::DecodeQosRecord(payload, wire::kQosRecordSize, &record);
      // The download as sent; the client's own windows report it as received.
      if (record.type != 0) ReportProgress(record);
      break;
    }
    case wire::EPacket_ServerFinish:
      m_stop.store(true);
      ClientFinish();
      break;
    case wire::EPacket_ServerSummary: {
      TSPrint("EPacket_ServerSummary\n");
      m_stop.store(true);
      m_qosSeen.store(true);
      if (m_summarySent.exchange(true)) break;  // the client finished meanwhile
      uint8_t summary[wire::kQosRecordSize];
      memcpy(summary, payload, sizeof(summary));
      wire::QosRecord sent;
      wire::DecodeQosRecord(payload, wire::kQosRecordSize, &sent);
      if (sent.type == 0) {
        // What the client received, not what the server sent.
        std::lock_guard<std::mutex> lock(m_mutex);
        wire::EncodeQosRecord(m_analyzer->Snapshot(), summary);
      }
      RaiseEvent(engine::kEventLastPacket, summary);
      break;
    }
    default: break;
  }
  return 0;
}

}  // namespace tests
