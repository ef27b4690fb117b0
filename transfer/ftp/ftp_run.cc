#include "transfer/ftp/ftp_run.h"

#include <curl/curl.h>

#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "transfer/common/xfer.h"

namespace ftp {
namespace {

constexpr long kConnectTimeoutMs = 60000;
constexpr int kWaitMs = 5000;
// Receive buffer of an uncapped download, in bytes (the size the curl
// command-line tool reads with).
constexpr long kUncappedReceiveBuffer = 102400;
// The engine's code for a failed initialisation: the result when no transfer
// completed.
constexpr int32_t kNoTransferCompleted = CURLE_FAILED_INIT;
constexpr int32_t kWaitFailed = 1;

int32_t OnNotify(void* context, int32_t code, void* payload) {
  return static_cast<TestContext*>(context)->Forward(code, payload);
}

int32_t OnProgress(void* context, int64_t download_total, int64_t downloaded, int64_t upload_total,
                   int64_t uploaded, long index) {
  return static_cast<TestContext*>(context)->OnProgress(download_total, downloaded, upload_total,
                                                        uploaded, index);
}

size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

// The read position of one upload transfer.
struct UploadReader {
  TestContext* context;
  int64_t given = 0;
};

size_t OnRead(char* buffer, size_t size, size_t count, void* reader) {
  auto* r = static_cast<UploadReader*>(reader);
  return r->context->ReadUpload(buffer, size * count, &r->given);
}

void PrintUrl(const char* format, const std::string& url) {
  std::printf(format, url.c_str());
  std::fflush(stdout);
}

std::string BaseUrl(const TestSettings& s) {
  return "ftp://" + s.host + ":" + std::to_string(s.port) + s.path;
}

// The credentials go to the engine as separate user name and password (a
// colon in the user name stays part of it); they are never printed, and the
// engine's verbose output stays off.
void SetCredentials(CURL* h, const TestSettings& s) {
  xfer::EasySetopt(h, CURLOPT_USERNAME, s.user.c_str());
  xfer::EasySetopt(h, CURLOPT_PASSWORD, s.password.c_str());
}

void SetUpDownload(CURL* h, TestContext& context) {
  const TestSettings& s = context.settings();
  const std::string url = BaseUrl(s);
  PrintUrl("down url:%s\n", url);
  xfer::EasySetopt(h, CURLOPT_URL, url.c_str());
  SetCredentials(h, s);
  xfer::EasySetopt(h, CURLOPT_WILDCARDMATCH, 1L);
  xfer::EasySetopt(h, CURLOPT_WRITEFUNCTION, &Discard);
  if (int64_t cap = PerTransferCap(s.bandwidth, s.threadcount); cap > 0) {
    xfer::EasySetopt(h, CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(cap));
  } else {
    // Fewer, larger reads when nothing limits the rate. With a cap the
    // engine's default stays: its limiter reads up to 100 buffers at a time
    // before it pauses, so larger buffers would make the bursts coarser.
    xfer::EasySetopt(h, CURLOPT_BUFFERSIZE, kUncappedReceiveBuffer);
  }
}

void SetUpUpload(CURL* h, TestContext& context, int index, UploadReader* reader) {
  const TestSettings& s = context.settings();
  xfer::EasySetopt(h, CURLOPT_UPLOAD, 1L);
  const std::string url = BaseUrl(s) + std::to_string(index) + "-" + s.filename;
  PrintUrl("ftp upload url:%s\n", url);
  xfer::EasySetopt(h, CURLOPT_URL, url.c_str());
  xfer::EasySetopt(h, CURLOPT_READFUNCTION, &OnRead);
  xfer::EasySetopt(h, CURLOPT_READDATA, reader);
  xfer::EasySetopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(s.declared_size));
  SetCredentials(h, s);
  if (int64_t cap = PerTransferCap(s.bandwidth, s.threadcount); cap > 0) {
    xfer::EasySetopt(h, CURLOPT_MAX_SEND_SPEED_LARGE, static_cast<curl_off_t>(cap));
  }
}

// Null when the engine cannot make the transfer. `reader` serves an upload.
CURL* NewTransfer(TestContext& context, int index, UploadReader* reader) {
  CURL* h = xfer::EasyInit();
  if (h == nullptr) return nullptr;
  const TestSettings& s = context.settings();
  xfer::EasySetopt(h, xfer::OPT_NOTIFYFUNCTION, &OnNotify);
  xfer::EasySetopt(h, CURLOPT_NOPROGRESS, 0L);
  xfer::EasySetopt(h, xfer::OPT_PROGRESSFUNCTION, &OnProgress);
  xfer::EasySetopt(h, CURLOPT_PROGRESSDATA, &context);
  xfer::EasySetopt(h, xfer::OPT_TRANSFERINDEX, static_cast<long>(index));
  xfer::EasySetopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  xfer::EasySetopt(h, xfer::OPT_SENDWINSIZE, static_cast<long>(s.sendwin));
  xfer::EasySetopt(h, xfer::OPT_RECVWINSIZE, static_cast<long>(s.recvwin));
  if (!s.interface.empty()) xfer::EasySetopt(h, CURLOPT_INTERFACE, s.interface.c_str());
  if (context.direction() == Direction::kDownload) {
    SetUpDownload(h, context);
  } else {
    SetUpUpload(h, context, index, reader);
  }
  return h;
}

// The engine's global state and one transfer group with its transfers,
// released in reverse order whatever way the run ends.
class Group {
 public:
  explicit Group(TestContext& context) : context_(context) {}
  ~Group() {
    context_.SetGroup(nullptr);
    for (CURL* h : transfers_) Release(h);
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    if (global_ == CURLE_OK) curl_global_cleanup();
  }
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  CURLcode Init() {
    global_ = curl_global_init(CURL_GLOBAL_ALL);
    if (global_ != CURLE_OK) return global_;
    multi_ = curl_multi_init();
    if (multi_ == nullptr) return CURLE_FAILED_INIT;
    context_.SetGroup(multi_);
    return CURLE_OK;
  }

  // Read positions for the uploads, alive as long as the transfers.
  UploadReader* NewReader() {
    readers_.push_back(UploadReader{&context_});
    return &readers_.back();
  }

  void Add(CURL* h) {
    if (xfer::MultiAddHandle(multi_, h) == CURLM_OK) {
      transfers_.push_back(h);
    } else {
      xfer::EasyCleanup(h);
    }
  }

  // Drives the transfers until none runs or a stop is requested; false when
  // waiting fails.
  bool Drive() {
    int running = 0;
    curl_multi_perform(multi_, &running);
    while (running > 0 && !context_.stop_requested()) {
      if (curl_multi_poll(multi_, nullptr, 0, kWaitMs, nullptr) != CURLM_OK) return false;
      curl_multi_perform(multi_, &running);
    }
    return true;
  }

  // Releases the finished transfers; returns the result of the last one in
  // the order of the completion messages, or `result` when none finished.
  int32_t Collect(int32_t result) {
    int pending = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &pending)) {
      if (msg->msg != CURLMSG_DONE) continue;
      result = msg->data.result;
      CURL* h = msg->easy_handle;
      for (auto it = transfers_.begin(); it != transfers_.end(); ++it) {
        if (*it == h) {
          transfers_.erase(it);
          break;
        }
      }
      Release(h);
    }
    return result;
  }

 private:
  void Release(CURL* h) {
    xfer::MultiRemoveHandle(multi_, h);
    xfer::EasyCleanup(h);
  }

  TestContext& context_;
  CURLcode global_ = CURLE_FAILED_INIT;
  CURLM* multi_ = nullptr;
  std::vector<CURL*> transfers_;
  std::deque<UploadReader> readers_;
};

int32_t RunGroup(TestContext& context) {
  context.BeginRun();
  Group group(context);
  if (CURLcode init = group.Init(); init != CURLE_OK) return init;
  for (int i = 0; i < context.settings().threadcount; ++i) {
    if (CURL* h = NewTransfer(context, i, group.NewReader())) group.Add(h);
  }
  if (!group.Drive()) return kWaitFailed;
  return group.Collect(kNoTransferCompleted);
}

}  // namespace

int64_t PerTransferCap(int32_t bandwidth, int32_t threadcount) {
  if (bandwidth <= 0 || threadcount <= 0) return 0;
  const float kib_per_second = static_cast<float>(bandwidth * 0.125 / threadcount);
  return static_cast<int64_t>(kib_per_second) * 1024;
}

int32_t RunTest(TestContext& context) {
  const int32_t result = RunGroup(context);
  context.EndRun();
  return result;
}

}  // namespace ftp
