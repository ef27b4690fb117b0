#include "transfer/ftp/ftp_run.h"

#include <curl/curl.h>

#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "transfer/common/pacer.h"
#include "transfer/common/xfer.h"

namespace ftp {
namespace {

constexpr long kConnectTimeoutMs = 60000;
// The longest wait of the group: the end checks (the progress notices and
// the run's ceiling) run at least this often, and a stop wakes the wait.
constexpr int kWaitMs = 50;
// How far past the run's ceiling a transfer's own time-out lies.
constexpr int64_t kCeilingSlackMs = 20;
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

// One transfer of the run: its index and, for an upload, its read position.
struct TransferSlot {
  TestContext* context;
  long index = 0;
  int64_t given = 0;
};

size_t OnRead(char* buffer, size_t size, size_t count, void* slot) {
  auto* r = static_cast<TransferSlot*>(slot);
  return r->context->ReadUpload(buffer, size * count, &r->given);
}

curl_socket_t OnOpenSocket(void* slot, curlsocktype, struct curl_sockaddr* address) {
  auto* r = static_cast<TransferSlot*>(slot);
  return r->context->OpenSocket(r->index, address);
}

// Libcurl closes a connection with the close data of the transfer that
// opened it, possibly after that transfer is gone: the context outlives
// every connection of the run.
int OnCloseSocket(void* context, curl_socket_t fd) {
  return static_cast<TestContext*>(context)->CloseSocket(fd);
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

void SetUpDownload(CURL* h, TestContext& context, xfer::Pacer& pacer) {
  const TestSettings& s = context.settings();
  const std::string url = BaseUrl(s);
  PrintUrl("down url:%s\n", url);
  xfer::EasySetopt(h, CURLOPT_URL, url.c_str());
  SetCredentials(h, s);
  xfer::EasySetopt(h, CURLOPT_WILDCARDMATCH, 1L);
  if (int64_t cap = xfer::PerTransferCap(s.bandwidth, s.threadcount); cap > 0) {
    pacer.PaceDownload(h, cap, &Discard, nullptr);
  } else {
    // Fewer, larger reads when nothing limits the rate.
    xfer::EasySetopt(h, CURLOPT_WRITEFUNCTION, &Discard);
    xfer::EasySetopt(h, CURLOPT_BUFFERSIZE, kUncappedReceiveBuffer);
  }
}

void SetUpUpload(CURL* h, TestContext& context, int index, TransferSlot* reader,
                 xfer::Pacer& pacer) {
  const TestSettings& s = context.settings();
  xfer::EasySetopt(h, CURLOPT_UPLOAD, 1L);
  const std::string url = BaseUrl(s) + std::to_string(index) + "-" + s.filename;
  PrintUrl("ftp upload url:%s\n", url);
  xfer::EasySetopt(h, CURLOPT_URL, url.c_str());
  if (int64_t cap = xfer::PerTransferCap(s.bandwidth, s.threadcount); cap > 0) {
    pacer.PaceUpload(h, cap, &OnRead, reader);
  } else {
    xfer::EasySetopt(h, CURLOPT_READFUNCTION, &OnRead);
    xfer::EasySetopt(h, CURLOPT_READDATA, reader);
  }
  xfer::EasySetopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(s.declared_size));
  SetCredentials(h, s);
}

// Null when the engine cannot make the transfer. `slot` is the transfer's.
CURL* NewTransfer(TestContext& context, int index, TransferSlot* slot, xfer::Pacer& pacer) {
  CURL* h = xfer::EasyInit();
  if (h == nullptr) return nullptr;
  const TestSettings& s = context.settings();
  slot->index = index;
  xfer::EasySetopt(h, CURLOPT_PRIVATE, slot);
  // The context knows every connection of the run, so that a stop can cut
  // them (see kStopGraceMs).
  xfer::EasySetopt(h, CURLOPT_OPENSOCKETFUNCTION, &OnOpenSocket);
  xfer::EasySetopt(h, CURLOPT_OPENSOCKETDATA, slot);
  xfer::EasySetopt(h, CURLOPT_CLOSESOCKETFUNCTION, &OnCloseSocket);
  xfer::EasySetopt(h, CURLOPT_CLOSESOCKETDATA, &context);
  xfer::EasySetopt(h, xfer::OPT_NOTIFYFUNCTION, &OnNotify);
  xfer::EasySetopt(h, CURLOPT_NOPROGRESS, 0L);
  xfer::EasySetopt(h, xfer::OPT_PROGRESSFUNCTION, &OnProgress);
  xfer::EasySetopt(h, CURLOPT_PROGRESSDATA, &context);
  xfer::EasySetopt(h, xfer::OPT_TRANSFERINDEX, static_cast<long>(index));
  xfer::EasySetopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  xfer::EasySetopt(h, xfer::OPT_SENDWINSIZE, static_cast<long>(s.sendwin));
  xfer::EasySetopt(h, xfer::OPT_RECVWINSIZE, static_cast<long>(s.recvwin));
  if (!s.interface.empty()) xfer::EasySetopt(h, CURLOPT_INTERFACE, s.interface.c_str());
  // The data connection goes to the control connection's host whatever
  // address a 227 reply names (libcurl's default since 7.74; set here for
  // any other libcurl the device may bring).
  xfer::EasySetopt(h, CURLOPT_FTP_SKIP_PASV_IP, 1L);
  // Libcurl's blocking waits for a reply look at the transfer's time-out,
  // not at the progress function's answer alone (that is asked once a
  // second, and only a complete transfer's notice can end such a wait), so
  // the run's hard end is every transfer's own end too. A little past it,
  // so that the run, not libcurl, sees the ceiling first where both can.
  xfer::EasySetopt(h, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(context.MsToCeiling() + kCeilingSlackMs));
  if (context.direction() == Direction::kDownload) {
    SetUpDownload(h, context, pacer);
  } else {
    SetUpUpload(h, context, index, slot, pacer);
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
    if (multi_ != nullptr) {
      BoundQuitWaits();
      curl_multi_cleanup(multi_);
    }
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

  // The transfers' slots, alive as long as the transfers and their
  // connections.
  TransferSlot* NewSlot() {
    slots_.push_back(TransferSlot{&context_});
    return &slots_.back();
  }

  size_t running_count() const { return transfers_.size(); }

  void Add(CURL* h) {
    if (xfer::MultiAddHandle(multi_, h) == CURLM_OK) {
      transfers_.push_back(h);
    } else {
      pacer_.Forget(h);
      xfer::EasyCleanup(h);
    }
  }

  xfer::Pacer& pacer() { return pacer_; }

  enum class Driven { kDone, kWaitFailed, kCeiling };
  // Drives the transfers until none runs, a stop is requested or the run's
  // ceiling has passed (transfers still running are then released with the
  // group).
  Driven Drive() {
    int running = 0;
    curl_multi_perform(multi_, &running);
    while (running > 0 && !context_.stop_requested()) {
      if (context_.PastCeiling()) return Driven::kCeiling;
      if (curl_multi_poll(multi_, nullptr, 0, pacer_.WaitMs(kWaitMs), nullptr) != CURLM_OK) {
        return Driven::kWaitFailed;
      }
      pacer_.ResumeDue();
      curl_multi_perform(multi_, &running);
    }
    // A stop seen here, between two passes: one more pass lets each
    // transfer's progress notice abort it, so the run ends with the engine's
    // code for that (the others are released with the group).
    if (running > 0) curl_multi_perform(multi_, &running);
    // Transfers that libcurl itself ended at the ceiling (inside a blocking
    // wait of one pass) end the test as the ceiling does.
    if (!context_.stop_requested() && context_.PastCeiling()) return Driven::kCeiling;
    return Driven::kDone;
  }

  // Releases the finished transfers; returns the result of the last one in
  // the order of the completion messages, or `result` when none finished.
  int32_t Collect(int32_t result) {
    int pending = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &pending)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* h = msg->easy_handle;
      TransferSlot* slot = nullptr;
      long reply = 0;
      curl_off_t uploaded = 0;
      curl_easy_getinfo(h, CURLINFO_PRIVATE, reinterpret_cast<char**>(&slot));
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply);
      curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &uploaded);
      result = context_.TransferDone(slot != nullptr ? slot->index : -1, msg->data.result, reply,
                                     uploaded);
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
  // The group's cleanup closes the connections of completed transfers with
  // QUIT, through libcurl's internal closing handle, and waits for the
  // answer for that handle's response time-out: 120 s by default, with
  // nothing to stop it. Libcurl gives the closing handle the time-outs of
  // the transfer added last, so a last, empty transfer with a 1 s response
  // time-out bounds each of those waits to 1 s.
  void BoundQuitWaits() {
    CURL* closer = curl_easy_init();
    if (closer == nullptr) return;
    curl_easy_setopt(closer, CURLOPT_FTP_RESPONSE_TIMEOUT, 1L);
    if (curl_multi_add_handle(multi_, closer) == CURLM_OK) curl_multi_remove_handle(multi_, closer);
    curl_easy_cleanup(closer);
  }

  void Release(CURL* h) {
    pacer_.Forget(h);
    xfer::MultiRemoveHandle(multi_, h);
    xfer::EasyCleanup(h);
  }

  TestContext& context_;
  CURLcode global_ = CURLE_FAILED_INIT;
  CURLM* multi_ = nullptr;
  std::vector<CURL*> transfers_;
  std::deque<TransferSlot> slots_;
  xfer::Pacer pacer_;
};

int32_t RunGroup(TestContext& context) {
  context.BeginRun();
  Group group(context);
  if (CURLcode init = group.Init(); init != CURLE_OK) return init;
  for (int i = 0; i < context.settings().threadcount; ++i) {
    if (CURL* h = NewTransfer(context, i, group.NewSlot(), group.pacer())) group.Add(h);
  }
  const Group::Driven driven = group.Drive();
  if (driven == Group::Driven::kWaitFailed) return kWaitFailed;
  const int32_t result = group.Collect(kNoTransferCompleted);
  context.FinishUpload();
  // Transfers cut off at the ceiling end with libcurl's code for a time-out.
  if (driven == Group::Driven::kCeiling && group.running_count() > 0) {
    return CURLE_OPERATION_TIMEDOUT;
  }
  return result;
}

}  // namespace

int32_t RunTest(TestContext& context) {
  const int32_t result = RunGroup(context);
  context.EndRun();
  return result;
}

}  // namespace ftp
