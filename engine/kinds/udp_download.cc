#include "engine/kinds/udp_download.h"

#include <algorithm>
#include <system_error>

#include "engine/base/ts_clock.h"
#include "engine/kinds/udp_common.h"
#include "logging/ts_print.h"

namespace tests {
UdpDownloadTest::~UdpDownloadTest() {
  m_stop.store(true);
  if (m_clock) m_clock->Shutdown();
  if (m_responder.joinable()) m_responder.join();
  CloseControlConnection(&m_control);
  CloseDataSocket(&m_udp);
}

int UdpDownloadTest::InitConfig(engine::TestParams params) {
  m_initialised = ConfigureUdpTest("UDPDOWN", 0, params, &m_params);
  if (!m_initialised) return -1;
  m_builder = std::make_unique<wire::ClientMessageBuilder>(wire::DrawClientId(), m_params.Encode(),
                                                           m_params.packetsize);
  m_quality = std::make_unique<StreamQuality>(m_builder->clientId());
  m_packetsize = params.packetsize;
  IntervalClock::Settings settings;
  settings.noFlowSeconds = m_params.nodataflowtimeout;
  settings.durationSeconds = m_params.time2;
  settings.waitForData = true;
  settings.noFlowLogsLastTime = true;
  m_clock = std::make_unique<IntervalClock>(settings, static_cast<MeterSource*>(this),
                                            ReportsToCallbacks());
  return 0;
}

int UdpDownloadTest::DoTest() {
  TSPrint("UDPDOWN %s\n", "DoTest");
  if (!m_initialised) {
    TSPrint("no init\n");
    return 0;
  }
  ts::TSTCHandle control = OpenControlConnection(m_params, this, &OnControl, *m_builder, 5, 5);
  if (control == 0) {
    RaiseEvent(engine::kEventNoConnection, nullptr);
    return 0;
  }
  m_control.store(control);
  m_udp.store(OpenDataSocket(m_params, ts::kTSUCSend | ts::kTSUCReceive, this, &OnData,
                             DataDelivery::kCountsAndDatagrams));
  RaiseEvent(engine::kEventStarted, nullptr);
  m_clock->Start();
  try {
    m_responder = std::thread(&UdpDownloadTest::ResponseThread, this);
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
                [this] { return stopped() || m_serverStarted.load(); });
}

void UdpDownloadTest::OnData(void* owner, ts::TSUCHandle object, int event, const void* data,
                             int length) {
  auto* self = static_cast<UdpDownloadTest*>(owner);
  if (event == ts::kTSUCEventDatagram && length > 0) {
    const int64_t stamped = ts::TSUCDatagramReceiveUs();
    self->m_quality->Add(static_cast<const uint8_t*>(data), static_cast<size_t>(length),
                         stamped > 0 ? stamped : getTimeUS());
    return;
  }
  if (event != ts::kTSUCEventCount || length <= 0) return;
  self->m_deliveries.fetch_add(1);
  self->m_clock->Count(
      static_cast<uint64_t>(length),
      static_cast<int64_t>(DeliveryDataTimeMs(data, static_cast<uint64_t>(getTimeMs()))));
}

void UdpDownloadTest::Collect(IntervalClock& clock, int64_t now_ms) {
  // The deliveries lag the receives by up to one 100 ms window; what the
  // socket counted since its last delivery belongs to this record too.
  int64_t bytes = 0, last_us = 0;
  if (ts::TSUCTakeCount(m_udp.load(), &bytes, &last_us) != 0 || bytes <= 0) return;
  clock.Count(static_cast<uint64_t>(bytes),
              static_cast<int64_t>(DeliveryDataTimeMs(&last_us, static_cast<uint64_t>(now_ms))));
}

void UdpDownloadTest::OnMeasureStart() { m_quality->StartSpan(); }

void UdpDownloadTest::Complete(wire::QosRecord* record, bool final) {
  record->type = static_cast<uint32_t>(m_params.type);
  if (m_quality->stamped()) {
    m_quality->Fill(record);
  } else {
    record->interval.packets = record->total.packets = m_deliveries.load();
  }
  record->packetsize = static_cast<uint32_t>(m_packetsize);
}

void UdpDownloadTest::OnControl(void* owner, ts::TSTCHandle connection, int event, const void* data,
                                int length) {
  if (event != ts::kTSTCEventData || length < 0) return;
  static_cast<UdpDownloadTest*>(owner)->HandleControl(static_cast<const uint8_t*>(data),
                                                      static_cast<size_t>(length));
}

int UdpDownloadTest::HandleControl(const uint8_t* body, size_t length) {
  if (!m_builder) return -1;  // not configured
  wire::ServerPacketHeader h;
  if (!wire::ValidateServerPacket(body, length, m_builder->clientId(), stopped(), &h)) {
    return -1;
  }
  if (h.command == wire::EPacket_ServerStart) {
    TSPrint("EPacket_ServerStart\n");
    m_serverStarted.store(true);
  } else if (h.command == wire::EPacket_ServerFinish) {
    m_clock->Finish();
  } else {
    TSPrint("Unknow Tcp Cmd:%d\n", static_cast<int>(h.command));
  }
  return 0;
}

}  // namespace tests
