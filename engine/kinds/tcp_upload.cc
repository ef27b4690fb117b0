#include "engine/kinds/tcp_upload.h"

#include <algorithm>

#include "logging/ts_print.h"

namespace kinds {
namespace {

// Zero and negative both select the fallback: OrDefault(0, 1048576) is 1048576, while 4096 stays
// 4096.
int32_t OrDefault(int32_t value, int32_t fallback) { return value <= 0 ? fallback : value; }

}  // namespace

TcpUploadTest::~TcpUploadTest() {
  // The meter reports through this test: it ends first.
  meter_.reset();
}

int TcpUploadTest::InitConfig(engine::TestParams params) {
  TSPrint("TCPUP %s\n", "InitConfig");
  // Dropped before the check, so a refused reconfiguration leaves DoTest with nothing to run.
  meter_.reset();
  if (params.protocal != 1 || params.type != 1) {
    TSPrint("Param's Error, protocal:%d, type:%d\n", params.protocal, params.type);
    return -1;
  }
  params_ = params;
  params_.tcpwinsize = OrDefault(params_.tcpwinsize, 2097152);
  params_.buffersize2 = OrDefault(params_.buffersize2, 1048576);
  params_.buffersize = OrDefault(params_.buffersize, 1048576);
  // A negative count becomes 0 and starts no sender; 300 is cut to 255 below.
  threadcount_ = std::max(0, params_.threadcount);
  if (threadcount_ > kMaxTcpConnections) {
    TSPrint("only support [%d] thread\n", kMaxTcpConnections);
    threadcount_ = kMaxTcpConnections;
  }
  builder_ = std::make_unique<wire::ClientMessageBuilder>(wire::DrawClientId(), params_.Encode(),
                                                          params_.packetsize);
  UploadMeter::Settings settings;
  settings.noFlowSeconds = params_.nodataflowtimeout;
  settings.durationSeconds = params_.time2;
  settings.recordType = static_cast<uint32_t>(params_.type);
  settings.recordSends = true;
  settings.recordPacketsize = static_cast<uint32_t>(params_.packetsize);
  settings.logSlots = threadcount_;
  settings.slotCount = threadcount_;
  meter_ = std::make_unique<UploadMeter>(settings, ReportsToCallbacks());
  return 0;
}

int TcpUploadTest::DoTest() {
  TSPrint("TCPUP %s\n", "DoTest");
  if (!meter_) {
    TSPrint("no init\n");
    return -1;
  }
  RaiseEvent(engine::kEventStarted, nullptr);
  meter_->Start();
  // Each sender waits out its delay in its own thread: slot 3 starts after 30 ms without DoTest
  // sleeping.
  for (int i = 0; i < threadcount_; ++i) meter_->StartSender(i, params_, *builder_, i * 10, 0);
  return 0;
}

}  // namespace kinds
