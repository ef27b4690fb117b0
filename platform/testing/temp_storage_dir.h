// Host tests only: a fresh temporary directory (testing/temp_dir.h) that
// stands in for the device's shared storage while the object lives; removed
// with everything in it afterwards. One per test; not for concurrent use.
#ifndef VARNO_PLATFORM_TESTING_TEMP_STORAGE_DIR_H_
#define VARNO_PLATFORM_TESTING_TEMP_STORAGE_DIR_H_

#include <string>

#include "platform/platform.h"
#include "testing/temp_dir.h"

namespace varno_testing {

class TempStorageDir {
 public:
  TempStorageDir() : dir_("varno-storage"), path_(dir_.path() + "/") {
    platform::SetStorageDirForTesting(path_);
  }
  TempStorageDir(const TempStorageDir&) = delete;
  TempStorageDir& operator=(const TempStorageDir&) = delete;

  // Ends in '/'.
  const std::string& path() const { return path_; }

  // Whole content of a file in the directory; empty when missing.
  std::string Read(const std::string& name) const { return ReadFile(path_ + name); }

 private:
  TempDir dir_;
  std::string path_;
};

}  // namespace varno_testing

#endif  // VARNO_PLATFORM_TESTING_TEMP_STORAGE_DIR_H_
