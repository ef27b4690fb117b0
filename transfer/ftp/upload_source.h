// Where an upload transfer's bytes come from: the 64-byte pattern generator
// (modes 1 and 2) or the one local file stream that all transfers of a test
// share (mode 0). Used on C01's thread only.
#ifndef VARNO_TRANSFER_FTP_UPLOAD_SOURCE_H_
#define VARNO_TRANSFER_FTP_UPLOAD_SOURCE_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace ftp {

// The pattern block: 63 characters and a zero byte.
constexpr size_t kPatternSize = 64;
extern const char kPattern[kPatternSize];

// Fills `n` bytes of the endless repetition of the pattern block, starting
// at byte `offset` of that repetition. A transfer's data is thus the blocks
// back to back; its last block is cut short when its size is no multiple of
// 64.
void FillPattern(char* buffer, size_t n, int64_t offset);

// Per-transfer upload declared for 1 GiB when no size is known up front
// (mode 1 and unknown modes).
constexpr int64_t kUnboundedUploadSize = 1073741824;

class UploadSource {
 public:
  // Result of Read that makes the transfer engine abort the transfer.
  static const size_t kAbort;

  UploadSource() = default;
  ~UploadSource() { Close(); }
  UploadSource(const UploadSource&) = delete;
  UploadSource& operator=(const UploadSource&) = delete;

  // Sets the source for `mode` and returns the size every transfer declares:
  // mode 0 opens `local_file` (FileSize, -1 when it cannot be opened), mode 2
  // `size`, any other mode 1 GiB. Mode 1 and 2 transfers get the pattern, at
  // most the declared size each (a negative mode-2 size gives no data source);
  // mode 0 transfers share the stream. Closes a stream left by an earlier call.
  int64_t Open(int32_t mode, const std::string& local_file, int64_t size);
  // Fills up to `n` bytes for one transfer that has been given `*given` bytes
  // so far, and adds what it fills. 0 ends the transfer's data; kAbort aborts
  // it (no data source, or a read error).
  size_t Read(char* buffer, size_t n, int64_t* given);
  void Close();

 private:
  enum class Kind { kNone, kPattern, kStream };
  Kind kind_ = Kind::kNone;
  int64_t pattern_size_ = 0;  // bytes of pattern per transfer
  FILE* stream_ = nullptr;
};

}  // namespace ftp

#endif  // VARNO_TRANSFER_FTP_UPLOAD_SOURCE_H_
