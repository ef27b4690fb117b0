#include "bridges/common/jni_support.h"

#include "logging/common_printf.h"

namespace bridge {
namespace {

// AttachCurrentThread takes JNIEnv** in Android's jni.h and void** in the
// JDK's; both accept this.
template <typename Vm>
jint Attach(Vm* vm, JNIEnv** env, JavaVMAttachArgs* args) {
#if defined(__ANDROID__)
  return vm->AttachCurrentThread(env, args);
#else
  return vm->AttachCurrentThread(reinterpret_cast<void**>(env), args);
#endif
}

}  // namespace

AttachedThread::AttachedThread(JavaVM* vm, const char* name) : vm_(vm) {
  if (vm_ == nullptr) return;
  if (vm_->GetEnv(reinterpret_cast<void**>(&env_), JNI_VERSION_1_6) == JNI_OK) return;
  env_ = nullptr;
  JavaVMAttachArgs args;
  args.version = JNI_VERSION_1_6;
  args.name = const_cast<char*>(name);
  args.group = nullptr;
  if (Attach(vm_, &env_, &args) == JNI_OK) {
    attached_here_ = true;
  } else {
    env_ = nullptr;
  }
}

AttachedThread::~AttachedThread() {
  if (attached_here_) vm_->DetachCurrentThread();
}

GlobalRef::GlobalRef(JNIEnv* env, jobject local) {
  if (local == nullptr || env->GetJavaVM(&vm_) != JNI_OK) {
    vm_ = nullptr;
    return;
  }
  ref_ = env->NewGlobalRef(local);
}

GlobalRef::~GlobalRef() {
  if (ref_ == nullptr) return;
  JNIEnv* env = nullptr;
  // Every thread that holds one is attached (a Java thread or a poll thread
  // inside its AttachedThread).
  if (vm_->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6) == JNI_OK) {
    env->DeleteGlobalRef(ref_);
  }
}

Utf8Chars::Utf8Chars(JNIEnv* env, jstring text) : env_(env), text_(text) {
  if (text_ == nullptr) return;
  chars_ = env_->GetStringUTFChars(text_, nullptr);
  ok_ = chars_ != nullptr;
}

Utf8Chars::~Utf8Chars() {
  if (chars_ != nullptr) env_->ReleaseStringUTFChars(text_, chars_);
}

bool ClearPendingException(JNIEnv* env, const char* what) {
  if (!env->ExceptionCheck()) return false;
  common_printf("%s exception\n", what);
  env->ExceptionDescribe();  // prints and clears
  env->ExceptionClear();
  return true;
}

}  // namespace bridge
