// A poll thread's way into Java: the thread attached to the VM for the
// object's lifetime, and one method of the target object looked up once.
//
// Use on the poll thread only. `target` is a global reference that the
// start method holds until it has joined the poll thread.
#ifndef VARNO_BRIDGES_COMMON_JAVA_CALLBACK_H_
#define VARNO_BRIDGES_COMMON_JAVA_CALLBACK_H_

#include <jni.h>

#include "bridges/common/jni_support.h"

namespace bridge {

class JavaCallback {
 public:
  // Attaches as `thread_name` and looks up `name` `signature` on the class
  // of `target` (which may be null: then nothing is looked up).
  JavaCallback(JavaVM* vm, jobject target, const char* thread_name, const char* name,
               const char* signature);
  JavaCallback(const JavaCallback&) = delete;
  JavaCallback& operator=(const JavaCallback&) = delete;

  bool attached() const { return thread_.env() != nullptr; }
  bool found() const { return method_ != nullptr; }

  // Calls the method when it was found; an exception the Java side throws
  // is described and cleared, so it does not end the later calls. The
  // arguments must be the JNI types of the signature.
  template <typename... Args>
  void CallVoid(Args... args) {
    if (method_ == nullptr) return;
    thread_.env()->CallVoidMethod(target_, method_, args...);
    ClearPendingException(thread_.env(), name_);
  }
  template <typename... Args>
  void CallInt(Args... args) {
    if (method_ == nullptr) return;
    thread_.env()->CallIntMethod(target_, method_, args...);
    ClearPendingException(thread_.env(), name_);
  }

 private:
  AttachedThread thread_;
  jobject target_;
  const char* name_;
  jmethodID method_ = nullptr;
};

}  // namespace bridge

#endif  // VARNO_BRIDGES_COMMON_JAVA_CALLBACK_H_
