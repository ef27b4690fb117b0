#include "bridges/udp/bridge_state.h"

#include <pthread.h>

#include <exception>
#include <thread>

#include "bridges/udp/poll_loop.h"
#include "logging/common_printf.h"

namespace udp_bridge {
namespace {

struct State {
  std::mutex binding_mutex;
  std::shared_ptr<const LauncherLibrary> g_hdll;  // guarded by binding_mutex
  std::mutex run_mutex;                           // held by a TestRun
  RunFlags flags;                                 // g_stop, g_finish
  QosMailbox g_qos;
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
    S().g_qos.Post(kind, record);
  } catch (...) {
  }
  return S().flags.stop ? -1 : 0;
}

// The poll thread: attached to the JVM for its lifetime, it hands results to
// "qoscallback" "(IJJJ)I" on `target` (a global reference that outlives it).
void PollThread(JavaVM* vm, jobject target) {
  pthread_setname_np(pthread_self(), "udp-poll");
  {
    AttachedThread thread(vm, "udp-poll");
    JNIEnv* env = thread.env();
    jmethodID qoscallback = nullptr;
    if (env == nullptr) {
      common_printf("run attach failed\n");
    } else {
      jclass cls = env->GetObjectClass(target);
      if (cls != nullptr) {
        qoscallback = env->GetMethodID(cls, "qoscallback", "(IJJJ)I");
        env->DeleteLocalRef(cls);
      }
      if (ClearPendingException(env, "qoscallback lookup")) qoscallback = nullptr;
    }
    common_printf("run start\n");
    RunPollLoop(S().g_qos, S().flags, kPollPeriod, [&](const JavaQos& q) {
      if (qoscallback == nullptr) return;
      env->CallIntMethod(target, qoscallback, static_cast<jint>(q.state),
                         static_cast<jlong>(q.speed), static_cast<jlong>(q.unit),
                         static_cast<jlong>(q.speed2));
      ClearPendingException(env, "qoscallback");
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
    std::lock_guard<std::mutex> lock(S().binding_mutex);
    old.swap(S().g_hdll);
    S().g_hdll = std::move(lib);
  }
  return bound;
}

void UnInit() {
  std::shared_ptr<const LauncherLibrary> old;
  {
    std::lock_guard<std::mutex> lock(S().binding_mutex);
    old.swap(S().g_hdll);
  }
  // `old` unloads here unless a run still holds it.
}

std::shared_ptr<const LauncherLibrary> BoundLauncher() {
  std::lock_guard<std::mutex> lock(S().binding_mutex);
  return S().g_hdll;
}

int32_t Stop() {
  std::shared_ptr<const LauncherLibrary> launcher = BoundLauncher();
  if (launcher == nullptr) return 0;
  S().flags.stop = true;
  S().g_qos.Wake();
  return launcher->pUP302();
}

TestRun::TestRun(JNIEnv* env, jobject self, const char* start_line) : launcher_(BoundLauncher()) {
  if (launcher_ == nullptr) return;
  run_lock_ = std::unique_lock<std::mutex>(S().run_mutex);
  if (env->GetJavaVM(&gServerJVM_) != JNI_OK) return;
  gServerObj_.reset(new GlobalRef(env, self));
  if (gServerObj_->get() == nullptr) {
    gServerObj_.reset();
    return;
  }
  common_printf("%s", start_line);
}

TestRun::~TestRun() = default;

void TestRun::Run(const char* exception_line, const std::function<void(ReportCallback)>& launch) {
  State& s = S();
  s.flags.stop = false;
  s.g_qos.Reset();
  s.flags.finish = false;

  std::thread pthread;
  try {
    pthread = std::thread(PollThread, gServerJVM_, gServerObj_->get());
  } catch (const std::exception& e) {
    common_printf("run thread not started: %s\n", e.what());
  }
  try {
    launch(pudp_qos_callback2);
  } catch (...) {
    common_printf("%s", exception_line);
  }
  s.flags.finish = true;
  s.g_qos.Wake();
  if (pthread.joinable()) pthread.join();
}

}  // namespace udp_bridge
