/*
 * Attaches the calling thread and resolves the method ID once, so that each later call starts with
 * just a null check.
 */
#include "bridges/common/java_callback.h"

#include <cstdio>

namespace bridge {

JavaCallback::JavaCallback(JavaVM* vm, jobject target, const char* thread_name, const char* name,
                           const char* signature)
    : thread_(vm, thread_name), target_(target), name_(name) {
  JNIEnv* env = thread_.env();
  if (env == nullptr || target_ == nullptr) return;
  jclass cls = env->GetObjectClass(target_);
  if (cls != nullptr) {
    method_ = env->GetMethodID(cls, name, signature);
    env->DeleteLocalRef(cls);
  }
  char what[128];
  std::snprintf(what, sizeof(what), "%s lookup", name);
  // GetMethodID throws when nothing matches, and the exception must be cleared before the thread
  // goes on using JNI.
  if (ClearPendingException(env, what)) method_ = nullptr;
}

}  // namespace bridge
