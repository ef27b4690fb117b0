#include "engine/kinds/tcp_download.h"

#include <algorithm>

#include "engine/base/ts_clock.h"
#include "engine/kinds/tcp_upload.h"
#include "logging/ts_print.h"

namespace kinds {

TcpDownloadTest::~TcpDownloadTest() {
  // The meter reports through this test: it ends first.
  meter_.reset();
}

int TcpDownloadTest::InitConfig(engine::TestParams params) {
  if (params.protocal != 1 || params.type != 0) {
    TSPrint("Param's Error, protocal:%d, type:%d\n", params.protocal, params.type);
    return -1;
  }
  params_ = params;
  const uint32_t client_id = wire::DrawClientId();
  TSPrint("m_ClientID: %d\n", static_cast<int>(client_id));
  if (params_.tcpwinsize <= 0) params_.tcpwinsize = 2097152;
  if (params_.buffersize <= 0) params_.buffersize = 1048576;
  if (params_.buffersize2 <= 0) params_.buffersize2 = 1048576;
  // The hello carries the adjusted record.
  builder_ =
      std::make_unique<wire::ClientMessageBuilder>(client_id, params_.Encode(), params_.packetsize);
  threadcount_ = params_.threadcount <= 0 ? 1 : params_.threadcount;
  if (threadcount_ > kMaxTcpConnections) {
    threadcount_ = kMaxTcpConnections;
    TSPrint("only support [%d] thread\n", kMaxTcpConnections);
  }
  DownloadMeter::Settings settings;
  settings.noFlowSeconds = params_.nodataflowtimeout;
  settings.durationSeconds = params_.time2;
  settings.recordType = static_cast<uint32_t>(params_.type);
  // The packet size is raised to 81 (it sizes the buffer the stop message is
  // built in); the records carry the raised value.
  const int32_t packetsize = std::max(params_.packetsize, 81);
  settings.recordPacketsize = static_cast<uint32_t>(packetsize);
  settings.stopBufferSize = static_cast<size_t>(packetsize);
  meter_ = std::make_unique<DownloadMeter>(settings, ReportsToCallbacks(), *builder_);
  return 1;
}

int TcpDownloadTest::DoTest() {
  if (!meter_) {
    TSPrint("no init\n");
    return -1;
  }
  RaiseEvent(engine::kEventStarted, nullptr);
  meter_->Start();
  for (int i = 0; i < threadcount_ && !meter_->stopped(); ++i) {
    if (meter_->Open(params_, *builder_)) TSSleep(10);
  }
  return 1;
}

int TcpDownloadTest::Stop(int reason) {
  if (meter_) return meter_->Stop(reason);
  // Not configured: nothing to tell a server, but the engine still learns
  // that the test ended.
  if (!stopped_unconfigured_.exchange(true)) RaiseStopped(reason);
  return 1;
}

}  // namespace kinds
