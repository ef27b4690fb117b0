// A private temporary directory for one test's servers and files, removed
// with everything in it when the object goes away.
#ifndef VARNO_TESTING_TEMP_DIR_H_
#define VARNO_TESTING_TEMP_DIR_H_

#include <string>

namespace varno_testing {

class TempDir {
 public:
  // Creates a fresh directory under $TMPDIR (or /tmp) whose name starts with
  // `prefix`. When that fails it says why and aborts the test binary: a test
  // never falls back on a directory that others share.
  explicit TempDir(const std::string& prefix = "varno");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // `path()` + "/" + `name`.
  std::string File(const std::string& name) const;

 private:
  std::string path_;
};

// Writes `contents` to `path`, replacing it; false on any error.
bool WriteFile(const std::string& path, const std::string& contents);
// The whole file, or an empty string when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace varno_testing

#endif  // VARNO_TESTING_TEMP_DIR_H_
