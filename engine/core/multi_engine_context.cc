/*
 * Takes a multi-server test through creation, configuration, start and finish, much as the
 * single-test context does. Here the kind of test comes from a separate type argument, and the
 * configuration is a whole vector of records. The pointer from UP011 belongs to the caller until
 * UP015 deletes it.
 */
#include "engine/core/multi_engine_context.h"

#include <atomic>
#include <new>

#include "logging/ts_print.h"

namespace engine {
namespace {

std::atomic<MultiTestFactory> g_multi_factory{nullptr};

}  // namespace

void SetMultiTestFactoryForTesting(MultiTestFactory factory) { g_multi_factory.store(factory); }

MultiEngineContext* UP011(int user, EventCallback on_event, ProgressCallback on_progress,
                          void* /*unused*/) {
  TSPrint("%s\n", "UP011");
  auto* context = new (std::nothrow) MultiEngineContext;
  if (context == nullptr) {
    TSPrint("new client fail\n");
    return nullptr;
  }
  context->user = user;
  context->onEvent = on_event;
  context->onProgress = on_progress;
  return context;
}

int UP012(MultiEngineContext* context, int type, const std::vector<TestParams>& records) {
  TSPrint("%s\n", "UP012");
  if (context == nullptr) return -1;
  // Checked before the factory is chosen, so a replacement factory also sees only 0 or 1.
  if (type != 0 && type != 1) {
    TSPrint("Unsupport type:%d\n", type);
    return -1;
  }
  MultiTestFactory factory = g_multi_factory.load();
  context->test = factory != nullptr ? factory(type) : CreateMultiTest(type);
  // The context survives this and the other failures with a non-null context, so UP015 is still
  // needed.
  if (!context->test) {
    TSPrint("new type[%d] class failure\n", type);
    return -2;
  }
  // The user pointer is null because UP011 ignores its last argument and the context has no field
  // for it.
  context->test->SetCallbacks(context->user, context->onEvent, context->onProgress, nullptr);
  context->test->InitConfig(records);
  return 0;
}

int UP013(MultiEngineContext* context) {
  TSPrint("%s\n", "UP013");
  if (context != nullptr && context->test) context->test->DoTest();
  return 0;
}

int UP015(MultiEngineContext* context) {
  TSPrint("%s\n", "UP015");
  if (context == nullptr) return 0;
  if (context->test) {
    context->test->Finish();
    context->test.reset();
  }
  delete context;
  TSPrint("%s end\n", "UP015");
  return 0;
}

}  // namespace engine
