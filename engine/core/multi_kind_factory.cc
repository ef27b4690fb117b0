// Which multi-server test a multi type asks for.
#include "engine/core/multi_engine_context.h"
#include "engine/kinds/multi_tcp_download.h"
#include "engine/kinds/multi_tcp_upload.h"

namespace engine {

std::unique_ptr<MultiTestBase> CreateMultiTest(int type) {
  if (type == 0) return std::make_unique<kinds::MultiTcpDownloadTest>();
  if (type == 1) return std::make_unique<kinds::MultiTcpUploadTest>();
  return nullptr;
}

}  // namespace engine
