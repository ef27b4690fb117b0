#include "tools/runner/ftp_backend.h"

#include <curl/curl.h>

#include <cstring>
#include <memory>

#include "engine/base/ts_clock.h"
#include "platform/mutex.h"
#include "platform/platform.h"
#include "tools/runner/interrupt.h"
#include "tools/runner/library.h"
#include "tools/runner/quiet_stderr.h"
#include "tools/runner/transfer_probe.h"
#include "tools/runner/transfer_run.h"
#include "transfer/ftp/ftp_api.h"

namespace runner {
namespace {

std::string PercentDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A host as it goes in an address: an IPv6 one in brackets.
std::string UrlHost(const std::string& host) {
  return host.find(':') != std::string::npos && host[0] != '[' ? "[" + host + "]" : host;
}

// The callbacks run on C01's thread and on the library's monitor thread.
TransferRun g_ftp_run;

int32_t OnEvent(void*, int32_t code, void*) {
  ts::MutexLock lock(&g_ftp_run.mutex);
  if (code == FTP_EVENT_FIRST_DATA && g_ftp_run.firstDataMs == 0) {
    g_ftp_run.firstDataMs = getTimeMs();
  } else if (code == FTP_EVENT_COMPLETE) {
    g_ftp_run.ended = true;
  }
  return 0;
}

int32_t OnReport(void*, int64_t bytes, int64_t, int32_t interval_ms) {
  ts::MutexLock lock(&g_ftp_run.mutex);
  if (g_ftp_run.result == nullptr) return 0;
  g_ftp_run.RecordLocked(g_ftp_run.SampleLocked(bytes, interval_ms));
  return 0;
}

bool CopyText(char* out, size_t size, const std::string& text) {
  if (text.size() >= size) return false;
  memset(out, 0, size);
  memcpy(out, text.c_str(), text.size() + 1);
  return true;
}

// Removes the files the upload test made in the address's directory (one
// per connection, "INDEX-varno-upload.bin"). Empty when done, else what is
// left on the server.
std::string RemoveUploads(const FtpUrl& url, int connections) {
  const std::string dir = url.path.substr(0, url.path.rfind('/') + 1);
  std::string left;
  for (int i = 0; i < connections; ++i) {
    const std::string name = std::to_string(i) + "-varno-upload.bin";
    CURL* h = curl_easy_init();
    if (h == nullptr) return "the upload files are left on the server";
    const std::string address = "ftp://" + UrlHost(url.host) + ":" + std::to_string(url.port) + dir;
    curl_slist* commands = curl_slist_append(nullptr, ("DELE " + dir + name).c_str());
    curl_easy_setopt(h, CURLOPT_URL, address.c_str());
    curl_easy_setopt(h, CURLOPT_USERNAME, url.user.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, url.password.c_str());
    curl_easy_setopt(h, CURLOPT_QUOTE, commands);
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 5L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 10L);
    long reply = 0;
    const CURLcode code = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply);
    curl_slist_free_all(commands);
    curl_easy_cleanup(h);
    // 550: there is no such file (the connection never made it).
    if (code != CURLE_OK && reply != 550) left += (left.empty() ? "" : ", ") + dir + name;
  }
  return left.empty() ? "" : "could not remove the upload files " + left + " from the server";
}

}  // namespace

bool ParseFtpUrl(const std::string& url, FtpUrl* out, std::string* error) {
  const std::string scheme = "ftp://";
  if (url.rfind(scheme, 0) != 0) {
    *error = "not an ftp:// address";
    return false;
  }
  std::string rest = url.substr(scheme.size());
  size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  out->path = slash == std::string::npos ? "/" : rest.substr(slash);
  size_t at = authority.rfind('@');
  if (at != std::string::npos) {
    std::string info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    size_t colon = info.find(':');
    out->user = PercentDecode(info.substr(0, colon));
    out->password = colon == std::string::npos ? "" : PercentDecode(info.substr(colon + 1));
  }
  // An IPv6 host in brackets, kept with them: it goes into an address.
  const size_t close = authority[0] == '[' ? authority.find(']') : std::string::npos;
  if (authority[0] == '[' && close == std::string::npos) {
    *error = "no ']' after the IPv6 host in the ftp:// address";
    return false;
  }
  size_t colon = authority.find(':', close == std::string::npos ? 0 : close);
  if (close == std::string::npos) colon = authority.rfind(':');
  if (close != std::string::npos && close + 1 != authority.size() && colon != close + 1) {
    *error = "bad port in the ftp:// address";
    return false;
  }
  out->host = authority.substr(0, colon);
  if (colon != std::string::npos) {
    std::string port = authority.substr(colon + 1);
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) < 1 ||
        std::stoi(port) > 65535) {
      *error = "bad port in the ftp:// address";
      return false;
    }
    out->port = std::stoi(port);
  }
  if (out->host.empty()) {
    *error = "no host in the ftp:// address";
    return false;
  }
  return true;
}

TestResult RunFtpTest(const TestPlan& plan, const std::string& lib_dir, ProgressLine* progress) {
  TestResult result;
  result.plan = plan;
  result.name = TestName(plan);
  FtpUrl url;
  if (!ParseFtpUrl(plan.url, &url, &result.error)) return result;
  std::string path = lib_dir + "/libtorsavel.so";
  Library library = LoadLibrary(path, &result.error);
  if (!library) return result;
  auto a01 = Bind<decltype(&A01)>(library, "A01");
  auto a02 = Bind<decltype(&A02)>(library, "A02");
  auto b01 = Bind<decltype(&B01)>(library, "B01");
  auto b02 = Bind<decltype(&B02)>(library, "B02");
  auto c01 = Bind<decltype(&C01)>(library, "C01");
  auto c03 = Bind<decltype(&C03)>(library, "C03");
  if (!a01 || !a02 || !b01 || !b02 || !c01 || !c03) {
    result.error = path + " lacks an entry point";
    return result;
  }
  FtpTarget target;
  memset(&target, 0, sizeof(target));
  const bool upload = plan.direction == Direction::kUp;
  if (!CopyText(target.host, sizeof(target.host), url.host) ||
      !CopyText(target.user, sizeof(target.user), url.user) ||
      !CopyText(target.password, sizeof(target.password), url.password) ||
      !CopyText(target.path, sizeof(target.path),
                upload ? url.path.substr(0, url.path.rfind('/') + 1) : url.path) ||
      !CopyText(target.filename, sizeof(target.filename), "varno-upload.bin")) {
    result.error = "a part of the ftp:// address is too long";
    return result;
  }
  target.port = url.port;
  const int32_t kbits = static_cast<int32_t>(plan.cap / 1024);

  g_ftp_run.Begin(&result, progress);
  FtpTestContext* context = nullptr;
  if (upload) {
    context = b01(nullptr, OnEvent, OnReport);
    FtpUploadParams p;
    memset(&p, 0, sizeof(p));
    p.target = target;
    p.mode = 1;  // generated pattern for `duration` seconds
    p.threadcount = plan.connections;
    p.timeout = plan.timeSec + plan.nodataSec;
    p.duration = plan.timeSec;
    p.bandwidth = kbits;
    if (context != nullptr) b02(context, p);
  } else {
    context = a01(nullptr, OnEvent, OnReport);
    FtpDownloadParams p;
    memset(&p, 0, sizeof(p));
    p.target = target;
    p.mode = 1;  // time-based
    p.threadcount = plan.connections;
    p.timeout = plan.timeSec + plan.nodataSec;
    p.duration = plan.timeSec;
    p.bandwidth = kbits;
    if (context != nullptr) a02(context, p);
  }
  if (context == nullptr) {
    result.error = "the FTP library could not create a test";
  } else {
    auto c02 = Bind<decltype(&C02)>(library, "C02");
    int32_t code;
    {
      StdoutToLog library_lines(platform::StorageDir() + "varno-runner.log", progress);
      StopOnInterrupt stop([c02, context] {
        if (c02 != nullptr) c02(context, 6);
      });
      code = c01(context);
    }
    c03(context);
    progress->Done();
    ts::MutexLock lock(&g_ftp_run.mutex);
    if (g_ftp_run.firstDataMs == 0) {
      // The library's own result, else one request that shows what fails.
      std::string why = code != 0 ? TransferCodeText(code) : std::string();
      if (why.empty()) why = ProbeTransferError(plan.url, plan.nodataSec);
      result.error = "no data: " + why;
    } else {
      double seconds = static_cast<double>(getTimeMs() - g_ftp_run.firstDataMs) / 1000.0;
      if (!result.samples.empty()) seconds = result.samples.back().elapsedSec;
      result.totalBytes = g_ftp_run.lastBytes;
      result.durationSec = seconds;
      result.averageMbps =
          seconds > 0 ? static_cast<double>(result.totalBytes) * 8.0 / seconds / 1e6 : 0;
      result.hasFinal = g_ftp_run.ended;
      if (!result.hasFinal) result.error = "ended early: " + TransferCodeText(code);
    }
  }
  {
    ts::MutexLock lock(&g_ftp_run.mutex);
    g_ftp_run.result = nullptr;
  }
  if (upload && context != nullptr && !plan.keepUploads) {
    const std::string left = RemoveUploads(url, plan.connections);
    if (!left.empty()) result.notes.push_back(left);
  }
  return result;
}

}  // namespace runner
