#include "transfer/http/transfer_run.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "logging/silent_print.h"
#include "transfer/common/pacer.h"
#include "transfer/common/xfer.h"
#include "transfer/http/trust_store.h"
#include "transfer/http/verbose_trace.h"

namespace http {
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
// A slot whose transfer failed starts its next one no sooner than this after
// the previous start, so a server that refuses or fails every request costs
// at most ten requests a second per slot.
constexpr int64_t kRestartDelayUs = 100000;

// Takes every block whole and keeps nothing.
size_t DiscardBody(char* /*data*/, size_t size, size_t count, void* /*user*/) {
  return size * count;
}

class TransferGroup {
 public:
  TransferGroup(TestContext& context, const RunSettings& settings, CURLM* multi)
      : context_(context),
        settings_(settings),
        multi_(multi),
        cap_(xfer::PerTransferCap(settings.bandwidth_kbps, settings.thread_count)) {}

  ~TransferGroup() {
    // Transfers still in the group when the loop ended on an error.
    for (const Slot& slot : running_) Remove(slot.handle);
  }

  void StartNext() { Start(xfer::SteadyMicros()); }

  // Removes and releases a completed transfer; its slot starts the next one
  // unless the test is over: at once after a transfer that was served (a 2xx
  // response with data), else (a failure, an error status, a redirect, an
  // empty answer) no sooner than
  // kRestartDelayUs after the slot's previous start.
  void Complete(CURL* handle, CURLcode result) {
    auto it = std::find_if(running_.begin(), running_.end(),
                           [handle](const Slot& s) { return s.handle == handle; });
    if (it == running_.end()) return;
    const Slot slot = *it;
    running_.erase(it);
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    const bool served =
        result == CURLE_OK && status >= 200 && status < 300 && context_.BytesOf(slot.index) > 0;
    Remove(handle);
    if (context_.RunOver()) return;
    if (served) {
      StartNext();
    } else {
      restarts_.push_back(slot.started_us + kRestartDelayUs);
    }
  }

  // Starts the slots whose delay has passed (none once the test is over);
  // true when it started any.
  bool StartDue() {
    if (context_.RunOver()) {
      restarts_.clear();
      return false;
    }
    bool started = false;
    const int64_t now = xfer::SteadyMicros();
    for (size_t i = 0; i < restarts_.size();) {
      if (restarts_[i] <= now) {
        restarts_.erase(restarts_.begin() + static_cast<long>(i));
        Start(now);
        started = true;
      } else {
        ++i;
      }
    }
    return started;
  }

  // The group's wait: at most `max_ms`, shorter when a paused transfer or a
  // delayed slot is due sooner.
  int WaitMs(int max_ms) const {
    int wait = pacer_.WaitMs(max_ms);
    const int64_t now = xfer::SteadyMicros();
    for (int64_t due : restarts_) {
      const int64_t left_ms = due <= now ? 0 : (due - now + 999) / 1000;
      if (left_ms < wait) wait = static_cast<int>(left_ms);
    }
    return wait;
  }

  void ResumeDue() { pacer_.ResumeDue(); }
  bool waiting_restarts() const { return !restarts_.empty(); }

 private:
  struct Slot {
    CURL* handle;
    long index;
    int64_t started_us;
  };

  void Start(int64_t now_us) {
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
      pacer_.Forget(h);
      xfer::EasyCleanup(h);
      return;
    }
    running_.push_back({h, index, now_us});
  }

  void Remove(CURL* handle) {
    pacer_.Forget(handle);
    xfer::MultiRemoveHandle(multi_, handle);
    xfer::EasyCleanup(handle);
  }

  void ApplyRequestOptions(CURL* h) {
    xfer::EasySetopt(h, CURLOPT_URL, settings_.url.c_str());
    // Certificate and host name checks stay as libcurl has them: on.
    ApplyTrustedCertificates(h);
    xfer::EasySetopt(h, kOptWildcardMatch, 1L);
    // A response of status 400 or above fails the transfer
    // (CURLE_HTTP_RETURNED_ERROR) before its body is counted as data.
    xfer::EasySetopt(h, CURLOPT_FAILONERROR, 1L);
    // The verbose trace goes through a redacting debug function, so request
    // credentials never reach standard error.
    xfer::EasySetopt(h, CURLOPT_DEBUGFUNCTION, &RedactingTrace);
    xfer::EasySetopt(h, CURLOPT_VERBOSE, 1L);
    if (cap_ > 0) {
      pacer_.PaceDownload(h, cap_, &DiscardBody, nullptr);
    } else {
      xfer::EasySetopt(h, CURLOPT_WRITEFUNCTION, &DiscardBody);
      xfer::EasySetopt(h, CURLOPT_BUFFERSIZE, kUncappedBufferSize);
    }
  }

  TestContext& context_;
  const RunSettings& settings_;
  CURLM* const multi_;
  const int64_t cap_;  // bytes per second per transfer; 0: none
  xfer::Pacer pacer_;
  long next_index_ = 0;
  std::vector<Slot> running_;
  std::vector<int64_t> restarts_;  // due times (steady microseconds) of delayed slots
};

int32_t RunGroup(TestContext& context, const RunSettings& settings, CURLM* multi) {
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(settings.thread_count));
  TransferGroup group(context, settings, multi);
  for (int32_t i = 0; i < settings.thread_count; ++i) group.StartNext();
  int32_t result = 0;
  int running = 0;
  for (;;) {
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      TSPrint("curl_multi_perform fail: %d\n", mc);
      TSPrint("reason: %s\n", curl_multi_strerror(mc));
      break;
    }
    int queued = 0;
    bool completed = false;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      result = msg->data.result;
      group.Complete(msg->easy_handle, msg->data.result);
      completed = true;
    }
    // A replacement or a restarted slot is driven by the next pass at once,
    // and that pass's completions are read before the loop may end: a small
    // file's replacement can finish within the same pass, which then reports
    // nothing running although a completion is still unread.
    if (group.StartDue() || completed) continue;
    if (running == 0 && !group.waiting_restarts()) break;
    curl_multi_poll(multi, nullptr, 0, group.WaitMs(kPollMs), nullptr);
    group.ResumeDue();
  }
  return result;
}

}  // namespace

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
  context.MarkFinished();
  return result;
}

}  // namespace http
