// Every native method of the HTTP test bridge runs its body through Guarded:
// an exception (memory exhausted, a thread that cannot start, a lock that
// fails) never crosses into the JVM; it is logged and the method returns its
// refusal value.
#ifndef VARNO_BRIDGES_HD_JNI_GUARD_H_
#define VARNO_BRIDGES_HD_JNI_GUARD_H_

#include <exception>
#include <utility>

#include "logging/common_printf.h"

namespace hdbridge {

template <typename Result, typename Body>
Result Guarded(const char* method, Result refusal, Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (const std::exception& e) {
    common_printf("%s failed: %s\n", method, e.what());
  } catch (...) {
    common_printf("%s failed\n", method);
  }
  return refusal;
}

template <typename Body>
void Guarded(const char* method, Body&& body) noexcept {
  Guarded(method, 0, [&body] {
    std::forward<Body>(body)();
    return 0;
  });
}

}  // namespace hdbridge

#endif  // VARNO_BRIDGES_HD_JNI_GUARD_H_
