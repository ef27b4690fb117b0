#include "engine/kinds/multi_tcp_upload.h"

#include "engine/records/wire.h"
#include "logging/ts_print.h"

namespace tests {

MultiTcpUploadTest::~MultiTcpUploadTest() {
  // The meter reports through this test: it ends first.
  m_meter.reset();
}

int MultiTcpUploadTest::InitConfig(const std::vector<engine::TestParams>& records) {
  TSPrint("%s %s\n", "MTCPUP", "InitConfig");
  m_meter.reset();
  m_entries = AcceptMultiEntries(records, 1);
  if (m_entries.accepted.empty()) {
    TSPrint("Valid Config Count is 0\n");
    return -1;
  }
  m_clientId = wire::DrawClientId();
  TSPrint("m_ClientID: %d\n", static_cast<int>(m_clientId));
  UploadMeter::Settings settings;
  settings.noFlowSeconds = m_entries.longestNoFlow;
  settings.durationSeconds = m_entries.longestTime;
  settings.recordType = 1;
  settings.logSlots = -1;  // the listed connections
  settings.slotCount = m_entries.connectionCount;
  m_meter = std::make_unique<UploadMeter>(settings, ReportsToCallbacks());
  return 1;
}

int MultiTcpUploadTest::DoTest() {
  TSPrint("%s %s\n", "MTCPUP", "DoTest");
  const int count = static_cast<int>(m_entries.accepted.size());
  if (count <= 0 || !m_meter) {
    TSPrint("tcpCount <= 0\n");
    return -1;
  }
  RaiseEvent(engine::kEventStarted, nullptr);
  m_meter->Start();
  TSPrint("StartTcpUp start: %d\n", count);
  int number = 0;
  for (const engine::TestParams& e : m_entries.accepted) {
    wire::ClientMessageBuilder builder(m_clientId, e.Encode(), e.packetsize);
    for (int j = 0; j < e.threadcount; ++j, ++number) {
      // 10 ms apart, waited in the sender so that DoTest returns at once.
      m_meter->StartSender(number, e, builder, number * 10, static_cast<uint8_t>(number & 0xff));
    }
  }
  TSPrint("StartTcpUp end\n");
  return 0;
}

int MultiTcpUploadTest::DoStop(int reason) {
  TSPrint("%s %s\n", "MTCPUP", "DoStop");
  if (m_meter) m_meter->End(reason);
  return 1;
}

}  // namespace tests
