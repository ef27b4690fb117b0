// The one guard at every exported C and JNI function: no C++ exception may
// cross the ABI into a caller written in C or Java. An exported function's
// whole body runs inside AbiGuard; what it throws (memory exhausted, a thread
// that cannot start, a lock that fails) is logged once to the Android log
// under tag "varno-abi" as "<name> Exception: <what>" and the function
// returns its fallback value.
//
//   VARNO_EXPORT int32_t C01(FtpTestContext* context) {
//     return platform::AbiGuard("C01", 2, [&] { return Run(context); });
//   }
//
// scripts/check-abi-guard.py (ctest abi_guard_everywhere) fails when a
// function defined with VARNO_EXPORT or JNIEXPORT does not go through it.
// Any thread; the guard holds no state.
#ifndef VARNO_PLATFORM_ABI_GUARD_H_
#define VARNO_PLATFORM_ABI_GUARD_H_

#include <exception>
#include <utility>

namespace platform {

// Writes the guard's one line; `what` may be null. Never throws.
void LogAbiException(const char* name, const char* what) noexcept;

// Runs `body` and returns its result, or `fallback` when it throws.
template <typename Result, typename Body>
Result AbiGuard(const char* name, Result fallback, Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (const std::exception& e) {
    LogAbiException(name, e.what());
  } catch (...) {
    LogAbiException(name, nullptr);
  }
  return fallback;
}

// For a function without a result.
template <typename Body>
void AbiGuard(const char* name, Body&& body) noexcept {
  try {
    std::forward<Body>(body)();
  } catch (const std::exception& e) {
    LogAbiException(name, e.what());
  } catch (...) {
    LogAbiException(name, nullptr);
  }
}

}  // namespace platform

#endif  // VARNO_PLATFORM_ABI_GUARD_H_
