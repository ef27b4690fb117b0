// A deliverable library loaded by path, as the application loads it.
#ifndef VARNO_TOOLS_RUNNER_LIBRARY_H_
#define VARNO_TOOLS_RUNNER_LIBRARY_H_

#include <dlfcn.h>

#include <memory>
#include <string>

namespace runner {

struct LibraryCloser {
  void operator()(void* handle) const {
    if (handle != nullptr) dlclose(handle);
  }
};
using Library = std::unique_ptr<void, LibraryCloser>;

// Loads `path`; on failure returns null and sets `error` to a line that
// names the file and the loader's reason. The library stays mapped after
// the last close (RTLD_NODELETE): the transfer libraries keep process-wide
// state (libcurl's global set-up, their log file) that is meant to live as
// long as the process, as it does in the application.
inline Library LoadLibrary(const std::string& path, std::string* error) {
  Library library(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE));
  if (!library) *error = "cannot load " + path + ": " + dlerror();
  return library;
}

// The entry point `name` of `library` as a function pointer of type T, or
// null.
template <typename T>
T Bind(const Library& library, const char* name) {
  return reinterpret_cast<T>(dlsym(library.get(), name));
}

}  // namespace runner

#endif  // VARNO_TOOLS_RUNNER_LIBRARY_H_
