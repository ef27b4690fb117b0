#include "bridges/hd/bound_library.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstring>

#include "logging/common_printf.h"

namespace bridge::hd {

int HdLibrary::Init(const char* path) {
  errno = 0;
  void* library = dlopen(path, RTLD_LAZY);
  if (library == nullptr) {
    const int error = errno;
    const char* text = dlerror();
    common_printf("init lib[%s] fail,error=[%d-%s]", path, error,
                  text != nullptr ? text : std::strerror(error));
    return 0;
  }
  common_printf("HD01......");
  EntryPoints found;
  void* symbols[6] = {};
  const char* names[6] = {"HD01", "HD02", "HD03", "HD04", "HD05", "HD06"};
  bool all = true;
  for (int i = 0; i < 6 && all; ++i) {
    symbols[i] = dlsym(library, names[i]);
    all = symbols[i] != nullptr;
  }
  {
    ts::MutexLock lock(&mutex_);
    g_hdll_ = library;
    if (all) {
      found.pA01 = reinterpret_cast<HD01Function>(symbols[0]);
      found.pA02 = reinterpret_cast<HD02Function>(symbols[1]);
      found.pA03 = reinterpret_cast<HD03Function>(symbols[2]);
      found.pA04 = reinterpret_cast<HD04Function>(symbols[3]);
      found.pA05 = reinterpret_cast<HD05Function>(symbols[4]);
      found.pA06 = reinterpret_cast<HD06Function>(symbols[5]);
      entry_ = found;
      return 1;
    }
  }
  common_printf("GetProcAddress err!");
  UnInit();
  return 0;
}

void HdLibrary::UnInit() {
  common_printf("UnInit!");
  EntryPoints entry = entry_points();
  if (entry.pA05 != nullptr) {
    for (void* context : handles_.RemoveAll()) entry.pA05(static_cast<HttpTestContext*>(context));
  }
  ts::MutexLock lock(&mutex_);
  if (g_hdll_ != nullptr) {
    dlclose(g_hdll_);
    g_hdll_ = nullptr;
  }
  entry_ = EntryPoints();
}

EntryPoints HdLibrary::entry_points() const {
  ts::MutexLock lock(&mutex_);
  return entry_;
}

}  // namespace bridge::hd
