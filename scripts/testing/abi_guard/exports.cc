// Fixture of scripts/check-abi-guard.py (ctest abi_guard_fixture): the
// script must name every function called Unguarded* and none of the others.
// Never compiled.
#include <cstdarg>

#include "platform/abi_guard.h"
#include "platform/export.h"

extern "C" {

VARNO_EXPORT int UnguardedPlain(int a) { return a + 1; }

VARNO_EXPORT int UnguardedBeforeGuard(int a) {
  Log("a { brace in text");
  return platform::AbiGuard("x", 0, [&] { return a; });
}

VARNO_EXPORT int UnguardedAfterGuard(int a) {
  platform::AbiGuard("x", [&] { Run(a); });
  return a;
}

// A try/catch of its own is not the guard.
JNIEXPORT jint JNICALL Java_x_UnguardedTry(JNIEnv*, jobject) {
  try {
    return Run();
  } catch (...) {
    return 0;
  }
}

VARNO_EXPORT int UnguardedSecondCall(int a) {
  return platform::AbiGuard("x", 0, [&] { return a; }) + Run(a);
}

VARNO_EXPORT int GuardedReturn(int a) {
  return platform::AbiGuard("GuardedReturn", 0, [&] { return a; /* } */ });
}

VARNO_EXPORT void GuardedVoid(int a) {
  platform::AbiGuard("GuardedVoid", [&] { Run(a, "};"); });
}

VARNO_EXPORT int GuardedVariadic(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int result = platform::AbiGuard("GuardedVariadic", 0, [&] { return Print(format, args); });
  va_end(args);
  return result;
}

JNIEXPORT jint JNICALL Java_x_GuardedJni(JNIEnv* env, jobject) {
  return platform::AbiGuard("GuardedJni", 0, [&]() -> jint { return Run(env); });
}

// Declarations carry the macro too; only definitions are checked.
VARNO_EXPORT int GuardedDeclaration(int a);

}  // extern "C"
