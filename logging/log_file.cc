#include "logging/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <new>

namespace logging {
namespace {

// Last measured size of the engine/launcher log; kept as the device build
// keeps it, read by nobody.
std::atomic<int64_t> g_last_log_size{0};

}  // namespace

int64_t FileSizeBySeek(const char* path) {
  FILE* f = fopen(path, "rb");
  if (f == nullptr) return -1;
  int64_t size = -1;
  // A directory opens for reading on Linux, but a seek to its end gives
  // whatever the file system makes of it (ext4 its hash end marker, 2^63-1 or
  // 2^31-1 by the caller's word size; tmpfs an error): it is not a file.
  struct stat st;
  if (fstat(fileno(f), &st) == 0 && !S_ISDIR(st.st_mode) && fseeko(f, 0, SEEK_END) == 0) {
    size = static_cast<int64_t>(ftello(f));
  }
  fclose(f);
  return size;
}

KeptLogFile::~KeptLogFile() {
  ts::MutexLock lock(&mutex_);
  CloseLocked();
}

void KeptLogFile::Close() {
  ts::MutexLock lock(&mutex_);
  CloseLocked();
  std::string().swap(path_);
}

KeptLogFile& LogFileSlot::Get() {
  std::call_once(made_, [this] { file_.store(new (storage_) KeptLogFile(rule_)); });
  return *file_.load();
}

void LogFileSlot::Close() {
  if (KeptLogFile* f = file_.load()) f->Close();
}

int64_t KeptLogFile::OpenSizeLocked() const {
  struct stat st;
  if (fstat(fd_, &st) != 0 || st.st_nlink == 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

void KeptLogFile::OpenLocked(const std::string& path, bool truncate) {
  CloseLocked();
  int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (truncate ? O_TRUNC : 0);
  fd_ = open(path.c_str(), flags, 0644);
  if (fd_ >= 0) path_ = path;
}

void KeptLogFile::CloseLocked() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  path_.clear();
}

void KeptLogFile::Append(const std::string& path, const char* line, size_t length) {
  ts::MutexLock lock(&mutex_);
  int64_t size = -1;
  if (fd_ >= 0 && path_ == path) size = OpenSizeLocked();
  // Not open, another path, or the file was deleted under the open handle
  // (the other process sharing it made the cut): open the path again.
  if (size < 0) {
    OpenLocked(path, false);
    if (fd_ < 0) return;
    size = OpenSizeLocked();
  }
  if (rule_ == SizeRule::kDelete) {
    if (size > kTsLogMaxBytes) {
      CloseLocked();
      remove(path.c_str());
      size = 0;
      OpenLocked(path, false);
      if (fd_ < 0) return;
    }
    g_last_log_size.store(size, std::memory_order_relaxed);
  } else if (size > kBridgeLogMaxBytes) {
    OpenLocked(path, true);
    if (fd_ < 0) return;
  }
  ssize_t ignored = write(fd_, line, length);
  (void)ignored;
}

}  // namespace logging
