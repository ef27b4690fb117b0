// Fuzz target for the parameter records of the HTTP and FTP test libraries
// (HD02, A02, B02): any bytes as the record, copied into a context the way
// the exports do. Byte 0 picks the record: 0 HttpTestParams, 1
// FtpDownloadParams, 2 FtpUploadParams; the rest fills it (zero-padded).
//
// Checked: every text taken from a record ends within its field (a field
// without a zero byte is read to its end, never past it), the numbers come
// over unchanged, and a record of the other direction leaves an FTP context
// as it was. An upload record of mode 0 gets an empty file name: the
// library opens that file, and a fuzzer must not open arbitrary paths.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "transfer/ftp/ftp_api.h"
#include "transfer/ftp/ftp_context.h"
#include "transfer/http/context.h"
#include "transfer/http/http_api.h"

namespace {

void Check(bool condition) {
  if (!condition) abort();
}

template <typename Record>
Record FromBytes(const uint8_t* data, size_t size) {
  Record r;
  memset(&r, 0, sizeof(r));
  memcpy(&r, data, size < sizeof(r) ? size : sizeof(r));
  return r;
}

template <size_t N>
void CheckText(const std::string& text, const char (&field)[N]) {
  Check(text.size() <= N && text == std::string(field, strnlen(field, N)));
}

void CheckTarget(const ftp::TestSettings& s, const FtpTarget& t) {
  CheckText(s.host, t.host);
  CheckText(s.user, t.user);
  CheckText(s.password, t.password);
  CheckText(s.path, t.path);
  Check(s.port == t.port);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t* body = data + 1;
  const size_t body_size = size - 1;
  switch (data[0] % 3) {
    case 0: {
      HttpTestParams p = FromBytes<HttpTestParams>(body, body_size);
      http::TestContext context(nullptr, nullptr, nullptr);
      context.Configure(p);
      http::RunSettings s = context.Settings();
      CheckText(s.url, p.url);
      CheckText(s.bind_ip, p.bind_ip);
      Check(s.mode == p.mode && s.thread_count == p.mThreadNum && s.timeout_s == p.timeout &&
            s.duration_s == p.duration && s.connect_timeout_s == p.connecttimeout &&
            s.bandwidth_kbps == p.bandwidth);
      Check(context.RemoteAddress() != nullptr && context.RemoteAddress()[0] == '\0');
      break;
    }
    case 1: {
      FtpDownloadParams p = FromBytes<FtpDownloadParams>(body, body_size);
      ftp::TestContext context(ftp::Direction::kDownload, nullptr, nullptr, nullptr);
      Check(context.ConfigureDownload(p));
      CheckTarget(context.settings(), p.target);
      CheckText(context.settings().interface, p.interface);
      FtpUploadParams other;
      memset(&other, 0, sizeof(other));
      memcpy(&other, &p, sizeof(p) < sizeof(other) ? sizeof(p) : sizeof(other));
      other.mode = 1;
      Check(!context.ConfigureUpload(other));  // the other direction: refused
      CheckTarget(context.settings(), p.target);
      break;
    }
    case 2: {
      FtpUploadParams p = FromBytes<FtpUploadParams>(body, body_size);
      if (p.mode == 0) p.localfile[0] = '\0';
      ftp::TestContext context(ftp::Direction::kUpload, nullptr, nullptr, nullptr);
      Check(context.ConfigureUpload(p));
      CheckTarget(context.settings(), p.target);
      CheckText(context.settings().filename, p.target.filename);
      FtpDownloadParams other = FromBytes<FtpDownloadParams>(body, body_size);
      Check(!context.ConfigureDownload(other));
      CheckTarget(context.settings(), p.target);
      break;
    }
  }
  return 0;
}
