// Which multi-server test a multi type asks for.
#include "engine/core/multi_engine_context.h"

namespace engine {

std::unique_ptr<MultiTestBase> CreateMultiTest(int type) {
  if (type == 0) return nullptr;  // multi-server TCP download
  if (type == 1) return nullptr;  // multi-server TCP upload
  return nullptr;
}

}  // namespace engine
