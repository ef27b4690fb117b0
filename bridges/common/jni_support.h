// Small RAII helpers for the bridge's JNI edge: thread attachment, global
// references, string characters, and the exception check that follows every
// call into Java.
#ifndef VARNO_BRIDGES_UDP_JNI_SUPPORT_H_
#define VARNO_BRIDGES_UDP_JNI_SUPPORT_H_

#include <jni.h>

#include <string>

namespace udp_bridge {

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

// A global reference, deleted through the JNIEnv of the thread that made it
// (so the object must be destroyed on that thread).
class GlobalRef {
 public:
  GlobalRef(JNIEnv* env, jobject local) : env_(env), ref_(env->NewGlobalRef(local)) {}
  ~GlobalRef() {
    if (ref_ != nullptr) env_->DeleteGlobalRef(ref_);
  }
  GlobalRef(const GlobalRef&) = delete;
  GlobalRef& operator=(const GlobalRef&) = delete;
  jobject get() const { return ref_; }

 private:
  JNIEnv* env_;
  jobject ref_;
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

}  // namespace udp_bridge

#endif  // VARNO_BRIDGES_UDP_JNI_SUPPORT_H_
