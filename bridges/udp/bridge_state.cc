#include "bridges/udp/bridge_state.h"

#include <pthread.h>

#include <atomic>
#include <exception>
#include <thread>

#include "bridges/common/java_callback.h"
#include "bridges/common/poll_loop.h"
#include "bridges/udp/qos_report.h"
#include "logging/common_printf.h"

namespace bridge::udp {
namespace {

struct State {
  ts::Mutex binding_mutex;
  std::shared_ptr<const LauncherLibrary> g_hdll GUARDED_BY(binding_mutex);
  ts::Mutex run_mutex;            // held by a TestRun
  std::atomic<bool> stop{false};  // g_stop: Java asked for a stop
  QosMailbox g_qos;               // closed: g_finish or g_stop
};

// Never destroyed: a Java thread may still be inside a native method while
// the process exits.
State& S() {
  static State* state = new State;
  return *state;
}

// pudp_qos_callback2: the launcher's report callback, on the start method's
// thread. Keeps the newest result; -1 asks the launcher to end the test once
// Java has asked for a stop.
int32_t pudp_qos_callback2(int32_t kind, const void* record, int32_t /*user*/) {
  try {
    StoreReport(S().g_qos, kind, record);
  } catch (...) {
  }
  return S().stop ? -1 : 0;
}

// The poll thread: attached to the JVM for its lifetime, it hands results to
// "qoscallback" "(IJJJ)I" on `target` (a global reference that outlives it).
void PollThread(JavaVM* vm, jobject target) {
  pthread_setname_np(pthread_self(), "udp-poll");
  {
    JavaCallback qoscallback(vm, target, "udp-poll", "qoscallback", "(IJJJ)I");
    if (!qoscallback.attached()) common_printf("run attach failed\n");
    common_printf("run start\n");
    PollReports(S().g_qos, S().stop, kPollPeriod, [&](const JavaQos& q) {
      qoscallback.CallInt(static_cast<jint>(q.state), static_cast<jlong>(q.speed),
                          static_cast<jlong>(q.unit), static_cast<jlong>(q.speed2));
    });
  }  // detached here
  common_printf("run end\n");
}

}  // namespace

int Init(const char* path) {
  std::shared_ptr<const LauncherLibrary> lib = LauncherLibrary::Load(path);
  const int bound = lib != nullptr ? 1 : 0;
  std::shared_ptr<const LauncherLibrary> old;
  {
    ts::MutexLock lock(&S().binding_mutex);
    old.swap(S().g_hdll);
    S().g_hdll = std::move(lib);
  }
  return bound;
}

void UnInit() {
  std::shared_ptr<const LauncherLibrary> old;
  {
    ts::MutexLock lock(&S().binding_mutex);
    old.swap(S().g_hdll);
  }
  // `old` unloads here unless a run still holds it.
}

std::shared_ptr<const LauncherLibrary> BoundLauncher() {
  ts::MutexLock lock(&S().binding_mutex);
  return S().g_hdll;
}

int32_t Stop() {
  std::shared_ptr<const LauncherLibrary> launcher = BoundLauncher();
  if (launcher == nullptr) return 0;
  S().stop = true;
  S().g_qos.Close();
  return launcher->pUP302();
}

TestRun::TestRun(JNIEnv* env, jobject self, const char* start_line) : launcher_(BoundLauncher()) {
  if (launcher_ == nullptr) return;
  run_lock_.emplace(&S().run_mutex);
  server_obj_.reset(new GlobalRef(env, self));
  if (server_obj_->get() == nullptr) {
    server_obj_.reset();
    return;
  }
  common_printf("%s", start_line);
}

TestRun::~TestRun() = default;

void TestRun::Run(const char* exception_line, const std::function<void(ReportCallback)>& launch) {
  State& s = S();
  s.stop = false;
  s.g_qos.Reset();

  std::thread pthread;
  try {
    pthread = std::thread(PollThread, server_obj_->vm(), server_obj_->get());
  } catch (const std::exception& e) {
    common_printf("run thread not started: %s\n", e.what());
  }
  try {
    launch(pudp_qos_callback2);
  } catch (...) {
    common_printf("%s", exception_line);
  }
  s.g_qos.Close();
  if (pthread.joinable()) pthread.join();
}

}  // namespace bridge::udp
