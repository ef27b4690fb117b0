/*
 * Keeps one test and the callback values it needs in a heap-allocated context that the caller
 * holds by pointer. The values are stored first and reach the test only once a factory has built
 * it from the params, so the calls depend on their order. Starting or stopping before a test
 * exists does nothing and still returns 0.
 */
#include "engine/core/engine_context.h"

#include <atomic>
#include <new>

#include "logging/ts_print.h"

namespace engine {
namespace {

std::atomic<SingleTestFactory> g_factory{nullptr};

}  // namespace

void SetSingleTestFactoryForTesting(SingleTestFactory factory) { g_factory.store(factory); }

EngineContext* UP01(int user, EventCallback on_event, ProgressCallback on_progress,
                    void* user_pointer) {
  TSPrint("%s\n", "UP01");
  auto* context = new (std::nothrow) EngineContext;
  if (context == nullptr) return nullptr;
  context->user = user;
  context->onEvent = on_event;
  context->onProgress = on_progress;
  context->userPointer = user_pointer;
  return context;
}

int UP02(EngineContext* context, TestParams params) {
  TSPrint("%s\n", "UP02");
  if (context == nullptr) return 0;
  // The context's copy outlives this call, unlike the by-value parameter, and is the one handed to
  // InitConfig.
  context->params = params;
  SingleTestFactory factory = g_factory.load();
  context->test = factory != nullptr ? factory(params) : CreateSingleTest(params);
  // The context stays allocated with a null test, so the caller still has to release it through
  // UP05.
  if (!context->test) {
    TSPrint("Param Error!\n");
    return -1;
  }
  context->test->SetCallbacks(context->user, context->onEvent, context->onProgress,
                              context->userPointer);
  context->test->InitConfig(context->params);
  return 0;
}

int UP03(EngineContext* context) {
  TSPrint("%s\n", "UP03");
  if (context != nullptr && context->test) context->test->DoTest();
  return 0;
}

int UP04(EngineContext* context, int reason) {
  TSPrint("%s\n", "UP04");
  if (context != nullptr && context->test) context->test->Stop(reason);
  return 0;
}

int UP05(EngineContext* context) {
  TSPrint("%s\n", "UP05");
  if (context == nullptr) return 0;
  if (context->test) {
    // Finish runs while the context still exists; the test is then destroyed before the context
    // that configured it.
    context->test->Finish();
    context->test.reset();
  }
  delete context;
  TSPrint("%s end\n", "UP05");
  return 0;
}

}  // namespace engine
