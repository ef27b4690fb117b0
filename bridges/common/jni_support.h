// Small RAII helpers for the bridges' JNI edge: thread attachment, global
// references, string characters, and the exception check that follows every
// call into Java.
#ifndef VARNO_BRIDGES_COMMON_JNI_SUPPORT_H_
#define VARNO_BRIDGES_COMMON_JNI_SUPPORT_H_

#include <jni.h>

#include <string>

namespace bridge {

// Attaches the calling native thread to `vm` for the object's lifetime and
// detaches it at the end (only if it attached it). Use on one thread.
class AttachedThread {
 public:
  AttachedThread(JavaVM* vm, const char* name);
  ~AttachedThread();
  AttachedThread(const AttachedThread&) = delete;
  AttachedThread& operator=(const AttachedThread&) = delete;
  JNIEnv* env() const { return env_; }  // null when attaching failed

 private:
  JavaVM* vm_;
  JNIEnv* env_ = nullptr;
  bool attached_here_ = false;
};

// A global reference to a Java object. It may be used and destroyed on any
// thread attached to the same VM: the destructor deletes it through that
// thread's JNIEnv. get() is null when `local` was null or the VM refused.
class GlobalRef {
 public:
  GlobalRef(JNIEnv* env, jobject local);
  ~GlobalRef();
  GlobalRef(const GlobalRef&) = delete;
  GlobalRef& operator=(const GlobalRef&) = delete;
  jobject get() const { return ref_; }
  JavaVM* vm() const { return vm_; }

 private:
  JavaVM* vm_ = nullptr;
  jobject ref_ = nullptr;
};

// The modified UTF-8 characters of a Java string, released at the end. A
// null string reads as "". ok() is false when the characters could not be
// taken (an exception is then pending and the caller should return).
class Utf8Chars {
 public:
  Utf8Chars(JNIEnv* env, jstring text);
  ~Utf8Chars();
  Utf8Chars(const Utf8Chars&) = delete;
  Utf8Chars& operator=(const Utf8Chars&) = delete;
  bool ok() const { return ok_; }
  bool null() const { return text_ == nullptr; }
  const char* c_str() const { return chars_ != nullptr ? chars_ : ""; }
  std::string str() const { return c_str(); }

 private:
  JNIEnv* env_;
  jstring text_;
  const char* chars_ = nullptr;
  bool ok_ = true;
};

// After a call into Java: if it left an exception, logs "<what> exception",
// prints the Java stack trace and clears it. Returns true when there was one.
bool ClearPendingException(JNIEnv* env, const char* what);

}  // namespace bridge

#endif  // VARNO_BRIDGES_COMMON_JNI_SUPPORT_H_
