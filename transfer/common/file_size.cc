#include "transfer/common/file_size.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>

namespace xfer {

int64_t FileSize(const char* path) {
  if (path == nullptr) return -1;
  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return -1;
  int64_t size = -1;
  struct stat st {};
  // A directory opens for reading on Linux but has no byte size.
  if (fstat(fileno(file), &st) == 0 && !S_ISDIR(st.st_mode) && fseeko(file, 0, SEEK_END) == 0) {
    const off_t position = ftello(file);
    if (position >= 0 && position <= INT32_MAX) size = position;
  }
  std::fclose(file);
  return size;
}

}  // namespace xfer
