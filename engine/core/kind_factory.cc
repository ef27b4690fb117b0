// Which test object a TestParams record asks for.
#include "engine/core/engine_context.h"
#include "engine/kinds/pulse_bandwidth.h"
#include "engine/kinds/tcp_download.h"
#include "engine/kinds/tcp_upload.h"
#include "engine/kinds/udp_download.h"
#include "engine/kinds/udp_upload.h"

namespace engine {

std::unique_ptr<TestBase> CreateSingleTest(const TestParams& params) {
  if (params.pulse != 0) return std::make_unique<kinds::PulseTest>();
  if (params.protocal == 1 && params.type == 1) return std::make_unique<kinds::TcpUploadTest>();
  if (params.protocal == 1 && params.type == 0) return std::make_unique<kinds::TcpDownloadTest>();
  if (params.protocal == 0 && params.type == 1) return std::make_unique<kinds::UdpUploadTest>();
  if (params.protocal == 0 && params.type == 0) return std::make_unique<kinds::UdpDownloadTest>();
  return nullptr;
}

}  // namespace engine
