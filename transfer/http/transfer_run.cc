#include "transfer/http/transfer_run.h"

#include <curl/curl.h>

#include <cstring>

#include "logging/silent_print.h"
#include "transfer/common/xfer.h"
#include "transfer/http/trust_store.h"
#include "transfer/http/verbose_trace.h"

namespace httptest {
namespace {

constexpr long kConnectTimeoutMs = 60000;
constexpr int kPollMs = 10;
// Libcurl's wildcard-matching option.
constexpr int kOptWildcardMatch = 197;

// The engine's notifications, filtered: a download size only when one was
// announced, the remote address kept for HD06 instead of passed on.
int32_t OnNotify(void* progress_data, int32_t code, void* payload) {
  auto* context = static_cast<TestContext*>(progress_data);
  if (code == xfer::NOTIFY_DOWNLOAD_SIZE) {
    int64_t size = 0;
    std::memcpy(&size, payload, sizeof(size));
    return size > 0 ? context->RaiseEvent(code, payload) : 0;
  }
  if (code == xfer::NOTIFY_REMOTE_IP) {
    context->SetRemoteAddress(static_cast<const char*>(payload));
    TSPrint("Remote IP: %s", context->RemoteAddress());
    return 0;
  }
  return context->RaiseEvent(code, payload);
}

int32_t OnProgress(void* progress_data, int64_t download_total, int64_t downloaded,
                   int64_t /*upload_total*/, int64_t /*uploaded*/, long index) {
  return static_cast<TestContext*>(progress_data)->OnProgress(index, download_total, downloaded);
}

// Receive buffer of an uncapped transfer: larger than libcurl's 16 kB
// default, so that a fast transfer needs fewer reads and callbacks per
// byte (the curl command-line tool uses the same size).
constexpr long kUncappedBufferSize = 102400;

// Libcurl reads up to 100 buffers from a socket before it looks at the
// receive cap again, so a capped transfer would take 100 x 16 kB at once and
// then pause for seconds (6.4 s at 256000 B/s), and the reports would swing
// between several times the cap and nothing. A buffer of a hundredth of the
// cap keeps each read within about one second's worth.
long CappedBufferSize(int64_t cap) {
  constexpr int64_t kMin = 1024;                 // libcurl's smallest buffer
  constexpr int64_t kMax = CURL_MAX_WRITE_SIZE;  // libcurl's default
  int64_t size = cap / 100;
  if (size < kMin) size = kMin;
  if (size > kMax) size = kMax;
  return static_cast<long>(size);
}

// Takes every block whole and keeps nothing.
size_t DiscardBody(char* /*data*/, size_t size, size_t count, void* /*user*/) {
  return size * count;
}

class TransferGroup {
 public:
  TransferGroup(TestContext& context, const RunSettings& settings, CURLM* multi)
      : context_(context), settings_(settings), multi_(multi) {}

  ~TransferGroup() {
    // Transfers still in the group when the loop ended on an error.
    for (CURL* handle : running_) {
      xfer::MultiRemoveHandle(multi_, handle);
      xfer::EasyCleanup(handle);
    }
  }

  void StartNext() {
    const long index = next_index_++;
    CURL* h = xfer::EasyInit();
    if (h == nullptr) {
      TSPrint("curl_easy_init fail, null");
      return;
    }
    xfer::EasySetopt(h, xfer::OPT_NOTIFYFUNCTION, &OnNotify);
    xfer::EasySetopt(h, CURLOPT_NOPROGRESS, 0L);
    xfer::EasySetopt(h, xfer::OPT_PROGRESSFUNCTION, &OnProgress);
    xfer::EasySetopt(h, CURLOPT_PROGRESSDATA, &context_);
    xfer::EasySetopt(h, xfer::OPT_TRANSFERINDEX, index);
    xfer::EasySetopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    xfer::EasySetopt(h, xfer::OPT_SENDWINSIZE, static_cast<long>(settings_.send_window));
    xfer::EasySetopt(h, xfer::OPT_RECVWINSIZE, static_cast<long>(settings_.recv_window));
    if (!settings_.bind_ip.empty())
      xfer::EasySetopt(h, CURLOPT_INTERFACE, settings_.bind_ip.c_str());
    context_.AddTransfer(index);
    if (settings_.configured) ApplyRequestOptions(h);
    if (xfer::MultiAddHandle(multi_, h) != CURLM_OK) {
      xfer::EasyCleanup(h);
      return;
    }
    running_.push_back(h);
  }

  // Removes and releases a completed transfer.
  void Release(CURL* handle) {
    for (size_t i = 0; i < running_.size(); ++i) {
      if (running_[i] == handle) {
        running_.erase(running_.begin() + static_cast<long>(i));
        break;
      }
    }
    xfer::MultiRemoveHandle(multi_, handle);
    xfer::EasyCleanup(handle);
  }

 private:
  void ApplyRequestOptions(CURL* h) {
    xfer::EasySetopt(h, CURLOPT_URL, settings_.url.c_str());
    // Certificate and host name checks stay as libcurl has them: on.
    ApplyTrustedCertificates(h);
    xfer::EasySetopt(h, kOptWildcardMatch, 1L);
    xfer::EasySetopt(h, CURLOPT_WRITEFUNCTION, &DiscardBody);
    // The verbose trace goes through a redacting debug function, so request
    // credentials never reach standard error.
    xfer::EasySetopt(h, CURLOPT_DEBUGFUNCTION, &RedactingTrace);
    xfer::EasySetopt(h, CURLOPT_VERBOSE, 1L);
    const int64_t cap = PerTransferCap(settings_.bandwidth_kbps, settings_.thread_count);
    if (cap > 0) {
      xfer::EasySetopt(h, CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(cap));
      xfer::EasySetopt(h, CURLOPT_BUFFERSIZE, CappedBufferSize(cap));
    } else {
      xfer::EasySetopt(h, CURLOPT_BUFFERSIZE, kUncappedBufferSize);
    }
  }

  TestContext& context_;
  const RunSettings& settings_;
  CURLM* const multi_;
  long next_index_ = 0;
  std::vector<CURL*> running_;
};

int32_t RunGroup(TestContext& context, const RunSettings& settings, CURLM* multi) {
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(settings.thread_count));
  TransferGroup group(context, settings, multi);
  for (int32_t i = 0; i < settings.thread_count; ++i) group.StartNext();
  int32_t result = 0;
  int running = 0;
  do {
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      TSPrint("curl_multi_perform fail: %d\n", mc);
      TSPrint("reason: %s\n", curl_multi_strerror(mc));
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      result = msg->data.result;
      group.Release(msg->easy_handle);
      if (!context.ended && !context.stopped) {
        group.StartNext();
        curl_multi_perform(multi, &running);
      }
    }
    if (running > 0) curl_multi_poll(multi, nullptr, 0, kPollMs, nullptr);
  } while (running > 0);
  return result;
}

}  // namespace

int64_t PerTransferCap(int32_t bandwidth_kbps, int32_t thread_count) {
  if (bandwidth_kbps <= 0 || thread_count <= 0) return 0;
  const double per_transfer = bandwidth_kbps * 0.125 / thread_count;
  return static_cast<int64_t>(static_cast<float>(per_transfer)) * 1024;
}

int32_t RunTransfers(TestContext& context) {
  const RunSettings settings = context.Settings();
  CURLcode init = curl_global_init(CURL_GLOBAL_ALL);
  if (init != CURLE_OK) {
    TSPrint("curl_global_init fail: %d\n", init);
    return init;
  }
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) {
    TSPrint("curl_multi_init fail: null\n");
    curl_global_cleanup();
    return 2;
  }
  const int32_t result = RunGroup(context, settings, multi);
  curl_multi_cleanup(multi);
  curl_global_cleanup();
  TSPrint("return res: %d, reason:%s\n", result, curl_easy_strerror(static_cast<CURLcode>(result)));
  context.finished = true;
  return result;
}

}  // namespace httptest
