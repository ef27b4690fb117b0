/*
 * Makes one blocking libcurl request without a body and turns its outcome into text, empty when
 * nothing failed.
 */
#include "tools/runner/transfer_probe.h"

#include <curl/curl.h>

namespace runner {

std::string ProbeTransferError(const std::string& url, int timeout_sec) {
  CURL* h = curl_easy_init();
  if (h == nullptr) return "";
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(timeout_sec));
  curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(timeout_sec));
  // Keeps libcurl from using signals, which act on the whole process, for its time-outs.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  const CURLcode code = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  std::string text;
  if (code != CURLE_OK) {
    text = curl_easy_strerror(code);
    // The detail is added only when libcurl wrote one that differs from the code's general text.
    if (error[0] != '\0' && text != error) text += std::string(": ") + error;
  } else if (url.rfind("http", 0) == 0 && status >= 400) {
    // Without CURLOPT_FAILONERROR a 404 still gives CURLE_OK, so the status is checked separately.
    text = "HTTP " + std::to_string(status);
  }
  return text;
}

std::string TransferCodeText(int code) { return curl_easy_strerror(static_cast<CURLcode>(code)); }

}  // namespace runner
