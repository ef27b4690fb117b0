// The engine context of a single test: UP01 creates it, UP02 creates and
// configures the test, UP03 starts it, UP04 stops it, UP05 finishes and
// destroys both. Called from the engine's main thread only.
#ifndef VARNO_ENGINE_CORE_ENGINE_CONTEXT_H_
#define VARNO_ENGINE_CORE_ENGINE_CONTEXT_H_

#include <memory>

#include "engine/kinds/kind_base.h"
#include "engine/records/params.h"

namespace engine {

struct EngineContext {
  int user = 0;
  EventCallback onEvent = nullptr;
  ProgressCallback onProgress = nullptr;
  void* userPointer = nullptr;
  TestParams params;
  std::unique_ptr<TestBase> test;
};

// Creates the test object that a record asks for: the pulse test when byte 0
// is set, else by (protocal, type). Null for any other combination.
using SingleTestFactory = std::unique_ptr<TestBase> (*)(const TestParams& params);
std::unique_ptr<TestBase> CreateSingleTest(const TestParams& params);

// Tests only: replaces the factory (null restores the real one).
void SetSingleTestFactoryForTesting(SingleTestFactory factory);

EngineContext* UP01(int user, EventCallback on_event, ProgressCallback on_progress,
                    void* user_pointer);
// Returns 0, or -1 with "Param Error!\n" when no test fits the record.
int UP02(EngineContext* context, TestParams params);
int UP03(EngineContext* context);
int UP04(EngineContext* context, int reason);
int UP05(EngineContext* context);

}  // namespace engine

#endif  // VARNO_ENGINE_CORE_ENGINE_CONTEXT_H_
