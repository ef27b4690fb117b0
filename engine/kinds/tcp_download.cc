#include "engine/kinds/tcp_download.h"

#include <algorithm>

#include "engine/base/ts_clock.h"
#include "engine/kinds/tcp_upload.h"
#include "logging/ts_print.h"

namespace tests {

TcpDownloadTest::~TcpDownloadTest() {
  // The meter reports through this test: it ends first.
  m_meter.reset();
}

int TcpDownloadTest::InitConfig(engine::TestParams params) {
  if (params.protocal != 1 || params.type != 0) {
    TSPrint("Param's Error, protocal:%d, type:%d\n", params.protocal, params.type);
    return -1;
  }
  m_params = params;
  const uint32_t client_id = wire::DrawClientId();
  TSPrint("m_ClientID: %d\n", static_cast<int>(client_id));
  if (m_params.tcpwinsize <= 0) m_params.tcpwinsize = 2097152;
  if (m_params.buffersize <= 0) m_params.buffersize = 1048576;
  if (m_params.buffersize2 <= 0) m_params.buffersize2 = 1048576;
  // The hello carries the adjusted record.
  m_builder = std::make_unique<wire::ClientMessageBuilder>(client_id, m_params.Encode(),
                                                           m_params.packetsize);
  m_threadcount = m_params.threadcount <= 0 ? 1 : m_params.threadcount;
  if (m_threadcount > kMaxTcpConnections) {
    m_threadcount = kMaxTcpConnections;
    TSPrint("only support [%d] thread\n", kMaxTcpConnections);
  }
  DownloadMeter::Settings settings;
  settings.noFlowSeconds = m_params.nodataflowtimeout;
  settings.durationSeconds = m_params.time2;
  settings.recordType = static_cast<uint32_t>(m_params.type);
  // The packet size is raised to 81 (it sizes the buffer the stop message is
  // built in); the records carry the raised value.
  const int32_t packetsize = std::max(m_params.packetsize, 81);
  settings.recordPacketsize = static_cast<uint32_t>(packetsize);
  settings.stopBufferSize = static_cast<size_t>(packetsize);
  m_meter = std::make_unique<DownloadMeter>(settings, ReportsToCallbacks(), *m_builder);
  return 1;
}

int TcpDownloadTest::DoTest() {
  if (!m_meter) {
    TSPrint("no init\n");
    return -1;
  }
  RaiseEvent(engine::kEventStarted, nullptr);
  m_meter->Start();
  for (int i = 0; i < m_threadcount && !m_meter->stopped(); ++i) {
    if (m_meter->Open(m_params, *m_builder)) TSSleep(10);
  }
  return 1;
}

int TcpDownloadTest::Stop(int reason) {
  if (m_meter) return m_meter->Stop(reason);
  // Not configured: nothing to tell a server, but the engine still learns
  // that the test ended.
  if (!m_stoppedUnconfigured.exchange(true)) RaiseStopped(reason);
  return 1;
}

}  // namespace tests
