#include "transfer/ftp/upload_source.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>

#include "transfer/common/file_size.h"

namespace ftp {

const char kPattern[kPatternSize] =
    "UBDataUBUBDataUBUBDataUBUBDataUBUBDataUBUBDataUBUBDataUBUBDataU";

const size_t UploadSource::kAbort = CURL_READFUNC_ABORT;

namespace {

// The pattern blocks back to back, one block longer than the chunks copied
// from it, so that a copy may start at any phase of a block.
constexpr size_t kChunk = 64 * 1024;
const std::string& PatternRun() {
  static const std::string* run = [] {
    auto* s = new std::string();
    s->reserve(kChunk + kPatternSize);
    while (s->size() < kChunk + kPatternSize) s->append(kPattern, kPatternSize);
    return s;
  }();
  return *run;
}

}  // namespace

void FillPattern(char* buffer, size_t n, int64_t offset) {
  const std::string& run = PatternRun();
  size_t phase = static_cast<size_t>(offset % static_cast<int64_t>(kPatternSize));
  size_t done = 0;
  while (done < n) {
    const size_t chunk = std::min(n - done, kChunk);
    std::memcpy(buffer + done, run.data() + phase, chunk);
    done += chunk;
    phase = (phase + chunk) % kPatternSize;
  }
}

int64_t UploadSource::Open(int32_t mode, const std::string& local_file, int64_t size) {
  Close();
  switch (mode) {
    case 0:
      stream_ = std::fopen(local_file.c_str(), "rb");
      kind_ = stream_ != nullptr ? Kind::kStream : Kind::kNone;
      return xfer::FileSize(local_file);
    case 1:
      kind_ = Kind::kPattern;
      pattern_size_ = kUnboundedUploadSize;
      return kUnboundedUploadSize;
    case 2:
      kind_ = size >= 0 ? Kind::kPattern : Kind::kNone;
      pattern_size_ = size;
      return size;
    default: return kUnboundedUploadSize;
  }
}

size_t UploadSource::Read(char* buffer, size_t n, int64_t* given) {
  switch (kind_) {
    case Kind::kPattern: {
      // Never more than the declared size: the engine does not cut the
      // data at the size it announced to the server.
      const int64_t left = std::max<int64_t>(pattern_size_ - *given, 0);
      const size_t count = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), left));
      FillPattern(buffer, count, *given);
      *given += static_cast<int64_t>(count);
      return count;
    }
    case Kind::kStream: {
      const size_t got = std::fread(buffer, 1, n, stream_);
      if (got == 0 && std::ferror(stream_)) return kAbort;
      *given += static_cast<int64_t>(got);
      return got;
    }
    case Kind::kNone: break;
  }
  return kAbort;
}

void UploadSource::Close() {
  if (stream_ != nullptr) std::fclose(stream_);
  stream_ = nullptr;
  kind_ = Kind::kNone;
  pattern_size_ = 0;
}

}  // namespace ftp
