// The interfaces every engine test implements. The engine creates a test,
// hands it the callbacks, then calls InitConfig once, DoTest once, finish
// once and finally deletes it; see EngineContext and MultiEngineContext.
//
// Threads: the engine calls these operations from its main thread. A test
// reports from its own threads through the protected helpers. Before finish()
// returns (or the destructor runs), every thread the test started must have
// stopped touching the object.
#ifndef VARNO_ENGINE_KINDS_KIND_BASE_H_
#define VARNO_ENGINE_KINDS_KIND_BASE_H_

#include <cstdint>
#include <vector>

#include "engine/records/events.h"
#include "engine/records/params.h"
#include "engine/records/qos_record.h"

namespace engine {

// EventCallback(user value, event code, data): data depends on the code.
using EventCallback = void (*)(int user, int code, void* data);
// ProgressCallback(user value, record): about once a second.
using ProgressCallback = void (*)(int user, wire::QosRecord record);

// What a test receives from its creator before InitConfig.
class TestReporter {
 public:
  void SetCallbacks(int user, EventCallback on_event, ProgressCallback on_progress,
                    void* user_pointer) {
    user_ = user;
    on_event_ = on_event;
    on_progress_ = on_progress;
    user_pointer_ = user_pointer;
  }

 protected:
  void RaiseEvent(int code, void* data) const {
    if (on_event_ != nullptr) on_event_(user_, code, data);
  }
  void RaiseStopped(int32_t reason) const {
    int32_t value = reason;
    RaiseEvent(kEventStopped, &value);
  }
  // Event 103 with the record's 72 encoded bytes.
  void RaiseFinal(const wire::QosRecord& record) const {
    uint8_t bytes[wire::kQosRecordSize];
    wire::EncodeQosRecord(record, bytes);
    RaiseEvent(kEventLastPacket, bytes);
  }
  void ReportProgress(const wire::QosRecord& record) const {
    if (on_progress_ != nullptr) on_progress_(user_, record);
  }

  int user_ = 0;
  EventCallback on_event_ = nullptr;
  ProgressCallback on_progress_ = nullptr;
  void* user_pointer_ = nullptr;
};

// A single test (TCP or UDP, upload or download, pulse). Every base
// operation returns 0.
class TestBase : public TestReporter {
 public:
  virtual ~TestBase() = default;
  virtual int InitConfig(TestParams params) { return 0; }
  // Must return promptly: the work runs on the test's own threads.
  virtual int DoTest() { return 0; }
  virtual int Stop(int reason) { return 0; }
  virtual int Finish() { return 0; }
};

// A multi-server test. `records` holds one TestParams per server entry.
class MultiTestBase : public TestReporter {
 public:
  virtual ~MultiTestBase() = default;
  virtual int InitConfig(const std::vector<TestParams>& records) { return 0; }
  virtual int DoTest() { return 0; }
  virtual int DoStop(int reason) { return 0; }
  virtual int Finish() { return 0; }
};

}  // namespace engine

#endif  // VARNO_ENGINE_KINDS_KIND_BASE_H_
