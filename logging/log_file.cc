#include "logging/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace logging {
namespace {

// Last measured size of the engine/launcher log; kept as the device build
// keeps it, read by nobody.
std::atomic<int64_t> g_last_log_size{0};

int OpenForAppend(const char* path) {
  return open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

// One write call per line, so lines of concurrent writers (threads, and the
// engine and launcher processes sharing a file) never mix inside a line.
void WriteAndClose(int fd, const char* line, size_t length) {
  ssize_t ignored = write(fd, line, length);
  (void)ignored;
  close(fd);
}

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

void AppendLine(const std::string& path, const char* line, size_t length) {
  int fd = OpenForAppend(path.c_str());
  if (fd < 0) return;
  WriteAndClose(fd, line, length);
}

void AppendWithDeleteRule(const std::string& path, const char* line, size_t length) {
  int64_t size = FileSizeBySeek(path.c_str());
  if (size > kTsLogMaxBytes) {
    remove(path.c_str());
    size = 0;
  }
  g_last_log_size.store(size, std::memory_order_relaxed);
  AppendLine(path, line, length);
}

void AppendWithTruncateRule(const std::string& path, const char* line, size_t length) {
  int fd = OpenForAppend(path.c_str());
  if (fd < 0) return;
  struct stat st;
  if (fstat(fd, &st) == 0 && st.st_size > kBridgeLogMaxBytes) {
    close(fd);
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
  }
  WriteAndClose(fd, line, length);
}

}  // namespace logging
