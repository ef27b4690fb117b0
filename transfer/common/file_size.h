// The size of a local file, for the FTP upload of a local file.
#ifndef VARNO_TRANSFER_COMMON_FILE_SIZE_H_
#define VARNO_TRANSFER_COMMON_FILE_SIZE_H_

#include <cstdint>
#include <string>

namespace xfer {

// Size in bytes of the file at `path`; -1 when it cannot be opened for
// reading, is a directory, or is 2 GiB or larger (sizes are kept as a signed
// 32-bit file position).
int64_t FileSize(const char* path);
inline int64_t FileSize(const std::string& path) { return FileSize(path.c_str()); }

}  // namespace xfer

#endif  // VARNO_TRANSFER_COMMON_FILE_SIZE_H_
