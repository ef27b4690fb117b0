#include "bridges/hd/bridge_state.h"

#include <pthread.h>

#include <memory>
#include <thread>

#include "bridges/common/java_callback.h"
#include "bridges/common/jni_support.h"
#include "bridges/common/poll_loop.h"
#include "bridges/hd/qos_report.h"
#include "logging/common_printf.h"
#include "platform/mutex.h"

namespace bridge::hd {
namespace {

struct State {
  HdLibrary library;
  QosMailbox g_qos;
  ts::Mutex object_mutex;
  std::shared_ptr<GlobalRef> gServerObj GUARDED_BY(object_mutex);
};

// Never destroyed: a Java thread may still be inside a native method while
// the process exits.
State& S() {
  static State* state = new State;
  return *state;
}

// The poll thread, attached to the VM for its whole life. `target` (may be
// null) is its own reference, so A05 may drop gServerObj at any time.
void PollThread(std::shared_ptr<GlobalRef> target) {
  pthread_setname_np(pthread_self(), "hd-poll");
  {
    JavaVM* vm = target != nullptr ? target->vm() : nullptr;
    JavaCallback qoscallback(vm, target != nullptr ? target->get() : nullptr, "hd-poll",
                             "qoscallback", "(IJIJ)V");
    if (!qoscallback.attached()) {
      common_printf("run thread: no VM\n");
    } else if (!qoscallback.found()) {
      common_printf("run thread: no qoscallback\n");
    }
    PollReports(S().g_qos, kPollPeriod, [&](const QosCall& call) {
      qoscallback.CallVoid(static_cast<jint>(call.type), static_cast<jlong>(call.bytes),
                           static_cast<jint>(call.ms), static_cast<jlong>(call.speed_bps));
    });
    target.reset();  // while still attached
  }                  // detached here
  common_printf("run thread finish\n");
}

}  // namespace

HdLibrary& Library() { return S().library; }

void OnEvent(int32_t code) {
  if (code == HTTP_EVENT_END) S().g_qos.Clear();
}

void OnQos(int64_t total, int64_t size, int32_t interval_ms, double average_mbps) {
  StoreReport(S().g_qos, total, size, interval_ms, average_mbps);
}

void KeepTarget(JNIEnv* env, jobject self) {
  auto target = std::make_shared<GlobalRef>(env, self);
  ts::MutexLock lock(&S().object_mutex);
  S().gServerObj.swap(target);
}  // the previous one is deleted here, outside the lock

void DropTarget() {
  std::shared_ptr<GlobalRef> old;
  ts::MutexLock lock(&S().object_mutex);
  S().gServerObj.swap(old);
}

int32_t RunTest(HD03Function run, HttpTestContext* context) {
  State& s = S();
  s.g_qos.Reset();
  std::shared_ptr<GlobalRef> target;
  {
    ts::MutexLock lock(&s.object_mutex);
    target = s.gServerObj;
  }
  std::thread poll(&PollThread, std::move(target));
  int32_t result = 0;
  try {
    result = run(context);
  } catch (...) {
    s.g_qos.Close();
    poll.join();
    throw;
  }
  s.g_qos.Close();
  // At once: the poll thread wakes on Close and makes its final call.
  poll.join();
  return result;
}

}  // namespace bridge::hd
