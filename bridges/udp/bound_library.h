// The launcher library, loaded at run time by path with its four entry
// points bound by name.
//
// Thread contract: a LauncherLibrary is immutable once loaded and may be used
// from any thread; it is unloaded when the last shared owner lets go, so a
// run that holds it keeps the code it is blocked in mapped even if Java
// calls uninit meanwhile.
#ifndef VARNO_BRIDGES_UDP_BOUND_LIBRARY_H_
#define VARNO_BRIDGES_UDP_BOUND_LIBRARY_H_

#include <memory>

#include "launcher/launch_params.h"

namespace bridge::udp {

class LauncherLibrary {
 public:
  // Loads the library at `path` (lazy binding, global symbols) and binds
  // UP301, UP302, UP401 and UP501, logging as it goes. Null, with nothing
  // left loaded, when the file cannot be loaded or a name is missing.
  static std::shared_ptr<const LauncherLibrary> Load(const char* path);

  ~LauncherLibrary();
  LauncherLibrary(const LauncherLibrary&) = delete;
  LauncherLibrary& operator=(const LauncherLibrary&) = delete;

  UP301Fn pUP301 = nullptr;
  UP302Fn pUP302 = nullptr;
  UP401Fn pUP401 = nullptr;
  UP501Fn pUP501 = nullptr;

 private:
  explicit LauncherLibrary(void* handle) : g_hdll_(handle) {}
  void* g_hdll_;
};

}  // namespace bridge::udp

#endif  // VARNO_BRIDGES_UDP_BOUND_LIBRARY_H_
