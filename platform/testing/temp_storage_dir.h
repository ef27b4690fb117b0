// Host tests only: a fresh temporary directory that stands in for the
// device's shared storage while the object lives; removed with everything
// in it afterwards. One per test; not for concurrent use.
#ifndef VARNO_PLATFORM_TESTING_TEMP_STORAGE_DIR_H_
#define VARNO_PLATFORM_TESTING_TEMP_STORAGE_DIR_H_

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/platform.h"

namespace platform {

class TempStorageDir {
 public:
  TempStorageDir() {
    char tmpl[] = "/tmp/varno-storage-XXXXXX";
    if (mkdtemp(tmpl) != nullptr) path_ = std::string(tmpl) + "/";
    if (!path_.empty()) SetStorageDirForTesting(path_);
  }
  ~TempStorageDir() {
    if (!path_.empty()) nftw(path_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
  }
  TempStorageDir(const TempStorageDir&) = delete;
  TempStorageDir& operator=(const TempStorageDir&) = delete;

  // Ends in '/'; empty when the directory could not be made.
  const std::string& path() const { return path_; }

  // Whole content of a file in the directory; empty when missing.
  std::string Read(const std::string& name) const {
    std::ifstream in(path_ + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  static int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
    remove(path);
    return 0;
  }

  std::string path_;
};

}  // namespace platform

#endif  // VARNO_PLATFORM_TESTING_TEMP_STORAGE_DIR_H_
