// The engine context of a multi-server test: UP011 creates it, UP012 runs
// the factory and configures the test, UP013 starts it, UP015 finishes and
// destroys both. (UP014 belongs to the family but has no operation.) Called
// from the engine's main thread only.
#ifndef VARNO_ENGINE_CORE_MULTI_ENGINE_CONTEXT_H_
#define VARNO_ENGINE_CORE_MULTI_ENGINE_CONTEXT_H_

#include <memory>
#include <vector>

#include "engine/kinds/kind_base.h"
#include "engine/records/params.h"

namespace engine {

struct MultiEngineContext {
  int user = 0;
  EventCallback onEvent = nullptr;
  ProgressCallback onProgress = nullptr;
  std::unique_ptr<MultiTestBase> test;
};

// 0: multi-server download; 1: multi-server upload; null otherwise.
using MultiTestFactory = std::unique_ptr<MultiTestBase> (*)(int type);
std::unique_ptr<MultiTestBase> CreateMultiTest(int type);
void SetMultiTestFactoryForTesting(MultiTestFactory factory);

MultiEngineContext* UP011(int user, EventCallback on_event, ProgressCallback on_progress,
                          void* unused);
// 0 on success; -1 for an unknown type ("Unsupport type:%d\n"); -2 when no
// object was created ("new type[%d] class failure\n").
int UP012(MultiEngineContext* context, int type, const std::vector<TestParams>& records);
int UP013(MultiEngineContext* context);
int UP015(MultiEngineContext* context);

}  // namespace engine

#endif  // VARNO_ENGINE_CORE_MULTI_ENGINE_CONTEXT_H_
