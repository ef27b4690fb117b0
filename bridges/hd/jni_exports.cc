// Native methods of com.tolvenar.test.server.hd: drive one HTTP download
// test of the HTTP test library for Java, and hand its quality reports to
// the Java object's "qoscallback" (IJIJ)V from a poll thread
// (bridges/hd/bridge_state.h). Every method and library callback runs
// through platform::AbiGuard, so no C++ exception leaves it.
#include <jni.h>

#include <cstdint>
#include <cstring>

#include "bridges/common/jni_support.h"
#include "bridges/hd/bridge_state.h"
#include "logging/common_printf.h"
#include "platform/abi_guard.h"
#include "platform/export.h"

namespace {

using bridge::hd::EntryPoints;
using bridge::hd::Library;

// Null for 0, for a released handle and for one never given out, so each caller tests the result
// before it enters the library.
HttpTestContext* ContextOf(jint handle) {
  return static_cast<HttpTestContext*>(Library().handles().Find(handle));
}

// A handle without a context and an entry point that is not bound give the same two lines, so "is
// null" in the log does not prove that the entry point is missing.
void LogRefused(jint handle, const char* entry) {
  common_printf("handle: %d\n", handle);
  common_printf("%s is null\n", entry);
}

}  // namespace

extern "C" {

// The library's callbacks, exported under these names for an outside
// caller that looks them up. Both run on the library's threads.
VARNO_EXPORT int32_t pcurl_ubnotify_callback(void* /*user*/, int32_t code, void* /*payload*/) {
  return platform::AbiGuard("pcurl_ubnotify_callback", int32_t{0}, [&] {
    bridge::hd::OnEvent(code);
    return 0;
  });
}

VARNO_EXPORT void phd_qos_callback(void* /*user*/, int64_t total, int64_t size, int32_t interval_ms,
                                   double average_mbps) {
  platform::AbiGuard("phd_qos_callback",
                     [&] { bridge::hd::OnQos(total, size, interval_ms, average_mbps); });
}

JNIEXPORT jint JNICALL Java_com_tolvenar_test_server_hd_init(JNIEnv* env, jobject thiz,
                                                             jstring path) {
  return platform::AbiGuard("init", 0, [&]() -> jint {
    // The casts keep only the low 32 bits of a 64-bit pointer, to match %d; the logged values are
    // not full addresses.
    common_printf("init, env:%d, thiz:%d\n", static_cast<int>(reinterpret_cast<intptr_t>(env)),
                  static_cast<int>(reinterpret_cast<intptr_t>(thiz)));
    bridge::Utf8Chars chars(env, path);
    if (chars.null() || !chars.ok()) return 0;
    return Library().Init(chars.c_str());
  });
}

JNIEXPORT void JNICALL Java_com_tolvenar_test_server_hd_uninit(JNIEnv*, jobject) {
  platform::AbiGuard("uninit", [&] { Library().UnInit(); });
}

JNIEXPORT jint JNICALL Java_com_tolvenar_test_server_hd_A01(JNIEnv*, jobject) {
  return platform::AbiGuard("A01", 0, [&]() -> jint {
    // A local copy of the entry points: the pointer tested below is the one called.
    EntryPoints entry = Library().entry_points();
    if (entry.pA01 == nullptr) {
      common_printf("pA01 is null\n");
      return 0;
    }
    // The user argument is null because both callbacks ignore theirs and work on the process-wide
    // state.
    HttpTestContext* context = entry.pA01(nullptr, &pcurl_ubnotify_callback, &phd_qos_callback);
    if (context == nullptr) return 0;
    const jint handle = Library().handles().Add(context);
    // Handle 0 means the table had none to give. Java could then never name this context to A05,
    // so it is released here.
    if (handle == 0 && entry.pA05 != nullptr) entry.pA05(context);
    return handle;
  });
}

JNIEXPORT void JNICALL Java_com_tolvenar_test_server_hd_A02(JNIEnv* env, jobject thiz, jint handle,
                                                            jstring url, jint duration,
                                                            jint threads, jint timeout,
                                                            jint window) {
  platform::AbiGuard("A02", [&] {
    EntryPoints entry = Library().entry_points();
    HttpTestContext* context = ContextOf(handle);
    if (context == nullptr || entry.pA02 == nullptr) {
      LogRefused(handle, "pA02");
      return;
    }
    // Done before the URL is read, so this object becomes the target even when the URL is refused
    // and pA02 is not called.
    bridge::hd::KeepTarget(env, thiz);
    bridge::Utf8Chars chars(env, url);
    if (chars.null() || !chars.ok()) return;
    HttpTestParams params{};
    // The copy stops one byte short of the array, which params{} has zeroed, so the text stays
    // terminated. A URL that does not fit is cut, not refused.
    std::strncpy(params.url, chars.c_str(), sizeof(params.url) - 1);
    params.mode = 1;
    params.mThreadNum = threads;
    // Java's single timeout fills three fields: this one, timeout and connecttimeout. Its single
    // window likewise serves both directions.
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

JNIEXPORT jint JNICALL Java_com_tolvenar_test_server_hd_A03(JNIEnv*, jobject, jint handle) {
  return platform::AbiGuard("A03", 0, [&]() -> jint {
    EntryPoints entry = Library().entry_points();
    HttpTestContext* context = ContextOf(handle);
    if (context == nullptr || entry.pA03 == nullptr) {
      LogRefused(handle, "pA03");
      return 0;
    }
    // Blocks for the whole test. The poll thread's final call is over when this returns, so Java
    // sees its last "qoscallback" before the result.
    const jint result = bridge::hd::RunTest(entry.pA03, context);
    common_printf("pA03\n");
    return result;
  });
}

JNIEXPORT void JNICALL Java_com_tolvenar_test_server_hd_A04(JNIEnv*, jobject, jint handle) {
  platform::AbiGuard("A04", [&] {
    EntryPoints entry = Library().entry_points();
    HttpTestContext* context = ContextOf(handle);
    if (context == nullptr || entry.pA04 == nullptr) {
      LogRefused(handle, "pA04");
      return;
    }
    common_printf("pA04\n");
    // Only passes the stop to the library. Closing the mailbox and waiting for the poll thread
    // stay with the A03 call that runs the test.
    entry.pA04(context, HTTP_STOP_REASON_SILENT);
  });
}

JNIEXPORT void JNICALL Java_com_tolvenar_test_server_hd_A05(JNIEnv*, jobject, jint handle) {
  platform::AbiGuard("A05", [&] {
    EntryPoints entry = Library().entry_points();
    // Tested before Remove, so that an unbound pA05 leaves the handle in the table instead of
    // forgetting a context that was not released.
    if (entry.pA05 == nullptr || ContextOf(handle) == nullptr) {
      LogRefused(handle, "pA05");
      return;
    }
    // Two threads may both pass the test above with the same handle, but Remove gives the context
    // to one of them, so pA05 runs once for it.
    auto* context = static_cast<HttpTestContext*>(Library().handles().Remove(handle));
    if (context == nullptr) return;  // released meanwhile by another thread
    // The target is shared by all handles: releasing one ends the calls to Java until the next
    // A02.
    bridge::hd::DropTarget();
    common_printf("A05 start\n");
    entry.pA05(context);
  });
}

JNIEXPORT jstring JNICALL Java_com_tolvenar_test_server_hd_A06(JNIEnv* env, jobject, jint handle) {
  return platform::AbiGuard("A06", static_cast<jstring>(nullptr), [&]() -> jstring {
    EntryPoints entry = Library().entry_points();
    HttpTestContext* context = ContextOf(handle);
    if (context == nullptr || entry.pA06 == nullptr) {
      LogRefused(handle, "pA06");
      // A refusal gives Java an empty string, not null, the same as when the library has no text.
      return env->NewStringUTF("");
    }
    common_printf("A06 start\n");
    const char* text = entry.pA06(context);
    return env->NewStringUTF(text != nullptr ? text : "");
  });
}

}  // extern "C"
