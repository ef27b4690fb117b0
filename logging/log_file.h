// File rules of the log module: measuring, size limits, one-write appends.
#ifndef VARNO_LOGGING_LOG_FILE_H_
#define VARNO_LOGGING_LOG_FILE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/mutex.h"

namespace logging {

// The engine and launcher log: deleted before a write once it exceeds this.
constexpr int64_t kTsLogMaxBytes = 50791520;
// A bridge log: emptied before a write once it exceeds this.
constexpr long kBridgeLogMaxBytes = 31457280;

// Size of a file by seeking to its end; -1 when it cannot be opened, is a
// directory, or does not fit off_t (above 2 GiB on 32-bit Android).
int64_t FileSizeBySeek(const char* path);

// What happens to a log file that has grown past its limit before a line is
// written to it.
enum class SizeRule {
  kDelete,    // the engine/launcher rule: above kTsLogMaxBytes, delete and start anew
  kTruncate,  // the bridge rule: above kBridgeLogMaxBytes, empty it
};

// A log file kept open for appending between lines. A line costs one
// fstat and one write call (so lines of concurrent writers, threads and the
// engine and launcher processes sharing a file, never mix inside a line);
// the file is opened again only when the path changes, when it was cut (by
// this process or by another one writing the same file), or after an open
// failed. The size that the rule looks at is the file's own, so what other
// writers appended counts too.
class KeptLogFile {
 public:
  explicit KeptLogFile(SizeRule rule) : rule_(rule) {}
  ~KeptLogFile();
  KeptLogFile(const KeptLogFile&) = delete;
  KeptLogFile& operator=(const KeptLogFile&) = delete;

  // Applies the size rule, then appends `line`; silently skipped when the
  // file cannot be opened.
  void Append(const std::string& path, const char* line, size_t length) EXCLUDES(mutex_);
  // Closes the file and lets go of its path's memory; a later Append opens
  // it again.
  void Close() EXCLUDES(mutex_);

 private:
  // The size of the open file, -1 when it has no name any more (deleted by
  // someone) or cannot be measured.
  int64_t OpenSizeLocked() const REQUIRES(mutex_);
  void OpenLocked(const std::string& path, bool truncate) REQUIRES(mutex_);
  void CloseLocked() REQUIRES(mutex_);

  const SizeRule rule_;
  ts::Mutex mutex_;
  std::string path_ GUARDED_BY(mutex_);  // of fd_
  int fd_ GUARDED_BY(mutex_) = -1;
};

// The one KeptLogFile of a log in a library or program: made on first use
// in static storage and never destroyed, so a line logged while the process
// exits still finds it; Close (from the image's destructor function) shuts
// its descriptor and frees its memory when the library is unloaded, so a
// bridge that loads and unloads a library leaves no descriptor behind. A
// namespace-scope object: constant-initialised, no destructor of its own.
class LogFileSlot {
 public:
  explicit constexpr LogFileSlot(SizeRule rule) : rule_(rule) {}
  KeptLogFile& Get();
  void Close();

 private:
  const SizeRule rule_;
  std::once_flag made_;
  std::atomic<KeptLogFile*> file_{nullptr};
  alignas(KeptLogFile) unsigned char storage_[sizeof(KeptLogFile)] = {};
};

}  // namespace logging

#endif  // VARNO_LOGGING_LOG_FILE_H_
