// Process-wide state of the engine's one running test: the flags that the
// tests' threads clear and the main thread polls, and the result sink.
#ifndef VARNO_ENGINE_CORE_ENGINE_STATE_H_
#define VARNO_ENGINE_CORE_ENGINE_STATE_H_

#include <atomic>
#include <cstdint>

#include "engine/config/engine_extras.h"
#include "engine/core/results.h"
#include "platform/mutex.h"

namespace engine {

struct EngineState {
  std::atomic<uint8_t> running{1};   // cleared by the end events
  std::atomic<uint8_t> finished{0};  // set by the final report; drops later progress
  std::atomic<ResultSink> sink{PrintingSink};
  std::atomic<void*> currentContext{nullptr};
  // Orders result lines: held while a progress report checks `finished` and
  // prints, and while the final report sets it and prints, so no progress
  // line can follow the final one.
  ts::Mutex reportMutex;
};

EngineState& State();

// The engine's callbacks, shared by the single and multi drivers. They run
// on the tests' threads.
void EngineEventCallback(int user, int code, void* data);
void EngineProgressCallback(int user, wire::QosRecord record);

}  // namespace engine

#endif  // VARNO_ENGINE_CORE_ENGINE_STATE_H_
