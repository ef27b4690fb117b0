// Native methods of com.tolvenar.test.server.hd: drive one HTTP download
// test of the HTTP test library for Java, and hand its quality reports to
// the Java object's "qoscallback" (IJIJ)V from a poll thread.
//
// Threads: Java threads call the methods; A03 blocks for the whole test and
// A04 comes from another thread. The library's threads call the two
// callbacks below; the poll thread of a test lives from the start of A03
// until its final call, and A03 waits for it before it returns.
#include <jni.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>

#include "bridges/hd/hd_library.h"
#include "bridges/hd/jni_guard.h"
#include "bridges/hd/poll_loop.h"
#include "bridges/hd/qos_mailbox.h"
#include "logging/common_printf.h"
#include "platform/export.h"

namespace hdbridge {
namespace {

// One test at a time per process: the module state is global.
struct Bridge {
  HdLibrary library;
  QosMailbox g_qos;
  std::mutex object_mutex;
  JavaVM* vm = nullptr;          // guarded by object_mutex
  jobject gServerObj = nullptr;  // guarded by object_mutex; global reference
};

Bridge& TheBridge() {
  static Bridge* bridge = new Bridge();  // lives as long as the process
  return *bridge;
}

// Characters of a Java string, released at the end of the scope.
class StringChars {
 public:
  StringChars(JNIEnv* env, jstring text)
      : env_(env), text_(text), chars_(text ? env->GetStringUTFChars(text, nullptr) : nullptr) {}
  ~StringChars() {
    if (chars_ != nullptr) env_->ReleaseStringUTFChars(text_, chars_);
  }
  StringChars(const StringChars&) = delete;
  StringChars& operator=(const StringChars&) = delete;
  const char* get() const { return chars_; }

 private:
  JNIEnv* env_;
  jstring text_;
  const char* chars_;
};

// The poll thread, attached to the VM for its whole life. It holds its own
// global reference to the object, so A05 may drop gServerObj at any time.
void PollThread(JavaVM* vm, jobject object) {
  JNIEnv* env = nullptr;
  if (vm == nullptr || vm->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr) != JNI_OK) {
    common_printf("run thread: no VM\n");
    RunPollLoop(TheBridge().g_qos, [](const QosCall&) {});
    return;
  }
  jmethodID method = nullptr;
  if (object != nullptr) {
    jclass cls = env->GetObjectClass(object);
    method = env->GetMethodID(cls, "qoscallback", "(IJIJ)V");
    if (env->ExceptionCheck()) env->ExceptionClear();
    env->DeleteLocalRef(cls);
  }
  if (method == nullptr) common_printf("run thread: no qoscallback\n");
  RunPollLoop(TheBridge().g_qos, [&](const QosCall& call) {
    if (method == nullptr) return;
    env->CallVoidMethod(object, method, static_cast<jint>(call.type),
                        static_cast<jlong>(call.bytes), static_cast<jint>(call.ms),
                        static_cast<jlong>(call.speed_bps));
    // A throwing callback must not end the thread's later calls.
    if (env->ExceptionCheck()) {
      env->ExceptionDescribe();
      env->ExceptionClear();
    }
  });
  if (object != nullptr) env->DeleteGlobalRef(object);
  vm->DetachCurrentThread();
  common_printf("run thread finish\n");
}

HttpTestContext* ContextOf(jint handle) {
  return static_cast<HttpTestContext*>(TheBridge().library.handles().Find(handle));
}

void LogRefused(jint handle, const char* entry) {
  common_printf("handle: %d\n", handle);
  common_printf("%s is null\n", entry);
}

}  // namespace
}  // namespace hdbridge

using hdbridge::TheBridge;

extern "C" {

// The library's callbacks, exported under these names for an outside
// caller that looks them up. Both run on the library's threads.
VARNO_EXPORT int32_t pcurl_ubnotify_callback(void* /*user*/, int32_t code, void* /*payload*/) {
  hdbridge::Guarded("pcurl_ubnotify_callback", [&] {
    if (code == HTTP_EVENT_END) TheBridge().g_qos.DropPending();
  });
  return 0;
}

VARNO_EXPORT void phd_qos_callback(void* /*user*/, int64_t total, int64_t size, int32_t interval_ms,
                                   double average_mbps) {
  hdbridge::Guarded("phd_qos_callback",
                    [&] { TheBridge().g_qos.Store(total, size, interval_ms, average_mbps); });
}

VARNO_EXPORT jint Java_com_tolvenar_test_server_hd_init(JNIEnv* env, jobject thiz, jstring path) {
  return hdbridge::Guarded("init", 0, [&]() -> jint {
    common_printf("init, env:%d, thiz:%d\n", static_cast<int>(reinterpret_cast<intptr_t>(env)),
                  static_cast<int>(reinterpret_cast<intptr_t>(thiz)));
    hdbridge::StringChars chars(env, path);
    if (chars.get() == nullptr) return 0;
    return TheBridge().library.Init(chars.get());
  });
}

VARNO_EXPORT void Java_com_tolvenar_test_server_hd_uninit(JNIEnv*, jobject) {
  hdbridge::Guarded("uninit", [&] { TheBridge().library.UnInit(); });
}

VARNO_EXPORT jint Java_com_tolvenar_test_server_hd_A01(JNIEnv*, jobject) {
  return hdbridge::Guarded("A01", 0, [&]() -> jint {
    hdbridge::EntryPoints entry = TheBridge().library.entry_points();
    if (entry.pA01 == nullptr) {
      common_printf("pA01 is null\n");
      return 0;
    }
    HttpTestContext* context = entry.pA01(nullptr, &pcurl_ubnotify_callback, &phd_qos_callback);
    if (context == nullptr) return 0;
    const jint handle = TheBridge().library.handles().Add(context);
    if (handle == 0 && entry.pA05 != nullptr) entry.pA05(context);
    return handle;
  });
}

VARNO_EXPORT void Java_com_tolvenar_test_server_hd_A02(JNIEnv* env, jobject thiz, jint handle,
                                                       jstring url, jint duration, jint threads,
                                                       jint timeout, jint window) {
  hdbridge::Guarded("A02", [&] {
    hdbridge::EntryPoints entry = TheBridge().library.entry_points();
    HttpTestContext* context = hdbridge::ContextOf(handle);
    if (context == nullptr || entry.pA02 == nullptr) {
      hdbridge::LogRefused(handle, "pA02");
      return;
    }
    {
      hdbridge::Bridge& b = TheBridge();
      std::lock_guard<std::mutex> lock(b.object_mutex);
      env->GetJavaVM(&b.vm);
      if (b.gServerObj != nullptr) env->DeleteGlobalRef(b.gServerObj);
      b.gServerObj = env->NewGlobalRef(thiz);
    }
    hdbridge::StringChars chars(env, url);
    if (chars.get() == nullptr) return;
    HttpTestParams params{};
    std::strncpy(params.url, chars.get(), sizeof(params.url) - 1);
    params.mode = 1;
    params.mThreadNum = threads;
    params.reserved = timeout;
    params.timeout = timeout;
    params.duration = duration;
    params.connecttimeout = timeout;
    params.sendwin = window;
    params.recvwin = window;
    params.bandwidth = 0;
    entry.pA02(context, params);
  });
}

VARNO_EXPORT jint Java_com_tolvenar_test_server_hd_A03(JNIEnv* env, jobject, jint handle) {
  return hdbridge::Guarded("A03", 0, [&]() -> jint {
    hdbridge::EntryPoints entry = TheBridge().library.entry_points();
    HttpTestContext* context = hdbridge::ContextOf(handle);
    if (context == nullptr || entry.pA03 == nullptr) {
      hdbridge::LogRefused(handle, "pA03");
      return 0;
    }
    hdbridge::Bridge& b = TheBridge();
    b.g_qos.Reset();
    JavaVM* vm = nullptr;
    jobject object = nullptr;
    {
      std::lock_guard<std::mutex> lock(b.object_mutex);
      vm = b.vm;
      if (b.gServerObj != nullptr) object = env->NewGlobalRef(b.gServerObj);
    }
    std::thread poll(&hdbridge::PollThread, vm, object);
    const jint result = entry.pA03(context);
    b.g_qos.Finish();
    // Waits for the final call (at once: the poll thread wakes on Finish), so
    // no call reaches Java after A03 has returned.
    poll.join();
    common_printf("pA03\n");
    return result;
  });
}

VARNO_EXPORT void Java_com_tolvenar_test_server_hd_A04(JNIEnv*, jobject, jint handle) {
  hdbridge::Guarded("A04", [&] {
    hdbridge::EntryPoints entry = TheBridge().library.entry_points();
    HttpTestContext* context = hdbridge::ContextOf(handle);
    if (context == nullptr || entry.pA04 == nullptr) {
      hdbridge::LogRefused(handle, "pA04");
      return;
    }
    common_printf("pA04\n");
    entry.pA04(context, HTTP_STOP_REASON_SILENT);
  });
}

VARNO_EXPORT void Java_com_tolvenar_test_server_hd_A05(JNIEnv* env, jobject, jint handle) {
  hdbridge::Guarded("A05", [&] {
    hdbridge::EntryPoints entry = TheBridge().library.entry_points();
    if (entry.pA05 == nullptr || hdbridge::ContextOf(handle) == nullptr) {
      hdbridge::LogRefused(handle, "pA05");
      return;
    }
    auto* context = static_cast<HttpTestContext*>(TheBridge().library.handles().Remove(handle));
    if (context == nullptr) return;  // released meanwhile by another thread
    {
      hdbridge::Bridge& b = TheBridge();
      std::lock_guard<std::mutex> lock(b.object_mutex);
      if (b.gServerObj != nullptr) env->DeleteGlobalRef(b.gServerObj);
      b.gServerObj = nullptr;
    }
    common_printf("A05 start\n");
    entry.pA05(context);
  });
}

VARNO_EXPORT jstring Java_com_tolvenar_test_server_hd_A06(JNIEnv* env, jobject, jint handle) {
  return hdbridge::Guarded("A06", static_cast<jstring>(nullptr), [&]() -> jstring {
    hdbridge::EntryPoints entry = TheBridge().library.entry_points();
    HttpTestContext* context = hdbridge::ContextOf(handle);
    if (context == nullptr || entry.pA06 == nullptr) {
      hdbridge::LogRefused(handle, "pA06");
      return env->NewStringUTF("");
    }
    common_printf("A06 start\n");
    const char* text = entry.pA06(context);
    return env->NewStringUTF(text != nullptr ? text : "");
  });
}

}  // extern "C"
