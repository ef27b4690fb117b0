#include "engine/kinds/multi_tcp_download.h"

#include "engine/base/ts_clock.h"
#include "logging/ts_print.h"

namespace tests {

MultiTcpDownloadTest::~MultiTcpDownloadTest() {
  // The meter reports through this test: it ends first.
  m_meter.reset();
}

int MultiTcpDownloadTest::InitConfig(const std::vector<engine::TestParams>& records) {
  TSPrint("%s %s\n", "MTCPDOWN", "InitConfig");
  m_meter.reset();
  m_builders.clear();
  m_entries = AcceptMultiEntries(records, 0);
  if (m_entries.accepted.empty()) {
    TSPrint("Valid Config Count is 0\n");
    return -1;
  }
  const uint32_t client_id = wire::DrawClientId();
  TSPrint("m_ClientID: %d\n", static_cast<int>(client_id));
  for (const engine::TestParams& e : m_entries.accepted)
    m_builders.emplace_back(client_id, e.Encode(), e.packetsize);
  DownloadMeter::Settings settings;
  settings.noFlowSeconds = m_entries.longestNoFlow;
  settings.durationSeconds = m_entries.longestTime;
  settings.recordType = 0;
  settings.recordPacketsize = 0;  // the record belongs to no one server
  settings.logConnections = true;
  m_meter = std::make_unique<DownloadMeter>(settings, ReportsToCallbacks(), m_builders.front());
  return 1;
}

int MultiTcpDownloadTest::DoTest() {
  TSPrint("%s %s\n", "MTCPDOWN", "DoTest");
  if (!m_meter) return -1;
  RaiseEvent(engine::kEventStarted, nullptr);
  m_meter->Start();
  for (size_t i = 0; i < m_entries.accepted.size(); ++i) {
    const engine::TestParams& e = m_entries.accepted[i];
    TSPrint("ip:%s, port:%d\n", e.server, e.port);
    for (int j = 0; j < e.threadcount && !m_meter->stopped(); ++j) {
      if (m_meter->Open(e, m_builders[i])) TSSleep(10);
    }
  }
  return 1;
}

int MultiTcpDownloadTest::DoStop(int reason) {
  TSPrint("%s %s\n", "MTCPDOWN", "DoStop");
  return m_meter ? m_meter->Stop(reason) : 1;
}

int MultiTcpDownloadTest::Finish() {
  TSPrint("%s %s\n", "MTCPDOWN", "Uninit");
  return 0;
}

}  // namespace tests
