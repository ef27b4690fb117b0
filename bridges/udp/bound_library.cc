/*
 * Loads the launcher library and binds its entry points by name, all or nothing: the object owns
 * the handle from the start, so an early return unloads it.
 */
#include "bridges/udp/bound_library.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstring>

#include "logging/common_printf.h"

namespace bridge::udp {
namespace {

template <typename Fn>
bool Bind(void* handle, const char* log_line, const char* name, Fn* out) {
  common_printf("%s", log_line);
  *out = reinterpret_cast<Fn>(dlsym(handle, name));
  return *out != nullptr;
}

}  // namespace

std::shared_ptr<const LauncherLibrary> LauncherLibrary::Load(const char* path) {
  if (path == nullptr) return nullptr;
  // Cleared so that the logged number is not left over from an earlier call.
  errno = 0;
  void* handle = dlopen(path, RTLD_LAZY | RTLD_GLOBAL);
  if (handle == nullptr) {
    // Saved first, since logging may change errno.
    int error = errno;
    common_printf("init lib...fullPathName=[%s],error=[%d-%s]", path, error, strerror(error));
    return nullptr;
  }
  std::shared_ptr<LauncherLibrary> lib(new LauncherLibrary(handle));
  // The chain stops at the first missing name, so the last "PUP" line logged names the one that
  // failed.
  if (Bind(handle, "PUP301......", "UP301", &lib->pUP301) &&
      Bind(handle, "PUP302......", "UP302", &lib->pUP302) &&
      Bind(handle, "PUP401......", "UP401", &lib->pUP401) &&
      Bind(handle, "PUP501......", "UP501", &lib->pUP501)) {
    return lib;
  }
  common_printf("so err......");
  return nullptr;  // `lib` unloads the library
}

LauncherLibrary::~LauncherLibrary() {
  if (g_hdll_ != nullptr) dlclose(g_hdll_);
}

}  // namespace bridge::udp
