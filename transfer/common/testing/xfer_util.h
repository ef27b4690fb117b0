// Shared by the transfer-layer tests: a notification recorder and a driver
// that runs one transfer on a multi handle.
#ifndef VARNO_TRANSFER_COMMON_TESTING_XFER_UTIL_H_
#define VARNO_TRANSFER_COMMON_TESTING_XFER_UTIL_H_

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "transfer/common/xfer.h"

namespace varno_testing {

// VARNO_XFER_HTTP_BUILD is set per test binary to the flavour it links.
constexpr bool kHttpBuild = VARNO_XFER_HTTP_BUILD != 0;

struct Notice {
  int32_t code;
  std::vector<uint8_t> payload;  // copied during the call

  int64_t Size() const {
    int64_t v = 0;
    if (payload.size() == sizeof(v)) std::memcpy(&v, payload.data(), sizeof(v));
    return v;
  }
  std::string Text() const { return std::string(payload.begin(), payload.end()); }
};

// Used as the transfer's progress data, so it receives the notifications.
struct XferRecorder {
  std::vector<Notice> notices;
  int progress_calls = 0;
  long last_index = -1;

  static int32_t Notify(void* progress_data, int32_t code, void* payload) {
    auto* self = static_cast<XferRecorder*>(progress_data);
    Notice n{code, {}};
    const auto* bytes = static_cast<const uint8_t*>(payload);
    switch (code) {
      case xfer::NOTIFY_DOWNLOAD_SIZE:
      case xfer::NOTIFY_FTP_WILDCARD_FILE: n.payload.assign(bytes, bytes + 8); break;
      case xfer::NOTIFY_LOCATION:
        n.payload.assign(bytes, bytes + 2 + (bytes[0] | bytes[1] << 8));
        break;
      case xfer::NOTIFY_REMOTE_IP:
        n.payload.assign(bytes, bytes + std::strlen(static_cast<const char*>(payload)));
        break;
      default: break;
    }
    self->notices.push_back(n);
    return 0;
  }

  std::vector<int32_t> Codes() const {
    std::vector<int32_t> codes;
    for (const Notice& n : notices) codes.push_back(n.code);
    return codes;
  }
  // Codes without the HTTP-only ones: what both builds raise.
  std::vector<int32_t> CommonCodes() const {
    std::vector<int32_t> codes;
    for (const Notice& n : notices) {
      if (n.code != 21 && n.code != 22 && n.code != 27 && n.code != 1000) codes.push_back(n.code);
    }
    return codes;
  }
};

inline size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

// Adds `handle` to `multi`, drives it until it completes (at most 60 s) and
// removes it. Returns its result, or CURLE_OPERATION_TIMEDOUT when it never
// completed.
inline CURLcode RunOnMulti(CURLM* multi, CURL* handle) {
  if (xfer::MultiAddHandle(multi, handle) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode result = CURLE_OPERATION_TIMEDOUT;
  bool done = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done && std::chrono::steady_clock::now() < deadline) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) break;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == handle) {
        result = msg->data.result;
        done = true;
      }
    }
    if (!done) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  xfer::MultiRemoveHandle(multi, handle);
  return result;
}

}  // namespace varno_testing

#endif  // VARNO_TRANSFER_COMMON_TESTING_XFER_UTIL_H_
