#include "engine/kinds/tcp_upload.h"

#include <algorithm>

#include "logging/ts_print.h"

namespace tests {
namespace {

int32_t OrDefault(int32_t value, int32_t fallback) { return value <= 0 ? fallback : value; }

}  // namespace

TcpUploadTest::~TcpUploadTest() {
  // The meter reports through this test: it ends first.
  m_meter.reset();
}

int TcpUploadTest::InitConfig(engine::TestParams params) {
  TSPrint("TCPUP %s\n", "InitConfig");
  m_meter.reset();
  if (params.protocal != 1 || params.type != 1) {
    TSPrint("Param's Error, protocal:%d, type:%d\n", params.protocal, params.type);
    return -1;
  }
  m_params = params;
  m_params.tcpwinsize = OrDefault(m_params.tcpwinsize, 2097152);
  m_params.buffersize2 = OrDefault(m_params.buffersize2, 1048576);
  m_params.buffersize = OrDefault(m_params.buffersize, 1048576);
  m_threadcount = std::max(0, m_params.threadcount);
  if (m_threadcount > kMaxTcpConnections) {
    TSPrint("only support [%d] thread\n", kMaxTcpConnections);
    m_threadcount = kMaxTcpConnections;
  }
  m_builder = std::make_unique<wire::ClientMessageBuilder>(wire::DrawClientId(), m_params.Encode(),
                                                           m_params.packetsize);
  UploadMeter::Settings settings;
  settings.noFlowSeconds = m_params.nodataflowtimeout;
  settings.durationSeconds = m_params.time2;
  settings.recordType = static_cast<uint32_t>(m_params.type);
  settings.recordSends = true;
  settings.recordPacketsize = static_cast<uint32_t>(m_params.packetsize);
  settings.logSlots = m_threadcount;
  settings.slotCount = m_threadcount;
  m_meter = std::make_unique<UploadMeter>(settings, ReportsToCallbacks());
  return 0;
}

int TcpUploadTest::DoTest() {
  TSPrint("TCPUP %s\n", "DoTest");
  if (!m_meter) {
    TSPrint("no init\n");
    return -1;
  }
  RaiseEvent(engine::kEventStarted, nullptr);
  m_meter->Start();
  for (int i = 0; i < m_threadcount; ++i) m_meter->StartSender(i, m_params, *m_builder, i * 10, 0);
  return 0;
}

}  // namespace tests
