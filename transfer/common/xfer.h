// The transfer layer: libcurl's easy interface with the options, the
// notifications and the indexed progress call of xfer_options.h.
//
// Use these entries instead of their libcurl namesakes for every transfer
// that gets one of the added options or callbacks:
//   CURL* h = xfer::EasyInit();
//   xfer::EasySetopt(h, xfer::OPT_NOTIFYFUNCTION, &OnNotify);
//   xfer::EasySetopt(h, CURLOPT_NOPROGRESS, 0L);
//   xfer::EasySetopt(h, xfer::OPT_PROGRESSFUNCTION, &OnProgress);  // IndexedProgressFunction
//   xfer::EasySetopt(h, CURLOPT_PROGRESSDATA, context);
//   xfer::EasySetopt(h, xfer::OPT_TRANSFERINDEX, 3L);
//   xfer::MultiAddHandle(multi, h);   // raises the start notifications
//   ... curl_multi_perform / curl_multi_poll / curl_multi_info_read ...
//   xfer::MultiRemoveHandle(multi, h);
//   xfer::EasyCleanup(h);
// Every other option passes to libcurl unchanged, and a transfer without a
// notification function behaves exactly as in plain libcurl. Other libcurl
// calls (perform, poll, info_read, getinfo) are used directly.
// Not supported on these handles: curl_easy_reset and curl_easy_duphandle.
//
// Threads: like libcurl, one handle is used by one thread at a time; the
// entries may be called for different handles from different threads.
#ifndef VARNO_TRANSFER_COMMON_XFER_H_
#define VARNO_TRANSFER_COMMON_XFER_H_

#include <curl/curl.h>

#include <type_traits>

#include "transfer/common/xfer_options.h"

namespace xfer {

// One option value as the caller passed it.
struct OptionValue {
  enum class Kind { kInteger, kPointer, kFunction };
  using AnyFunction = void (*)();
  Kind kind = Kind::kInteger;
  long long integer = 0;
  void* pointer = nullptr;
  AnyFunction function = nullptr;
};

template <typename T>
OptionValue MakeOptionValue(T value) {
  OptionValue v;
  if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
    v.kind = OptionValue::Kind::kInteger;
    v.integer = static_cast<long long>(value);
  } else if constexpr (std::is_null_pointer_v<T>) {
    v.kind = OptionValue::Kind::kPointer;
  } else if constexpr (std::is_pointer_v<T> && std::is_function_v<std::remove_pointer_t<T>>) {
    v.kind = OptionValue::Kind::kFunction;
    v.function = reinterpret_cast<OptionValue::AnyFunction>(value);
  } else {
    static_assert(std::is_pointer_v<T>, "an option value is an integer, a pointer or a function");
    v.kind = OptionValue::Kind::kPointer;
    v.pointer = const_cast<void*>(static_cast<const void*>(value));
  }
  return v;
}

// curl_easy_init, with the layer's state for the handle.
CURL* EasyInit();
// Releases the handle and the layer's state for it (also for handles made
// by curl_easy_init). Null is ignored.
void EasyCleanup(CURL* handle);

// Sets one option. The added options always give CURLE_OK. Libcurl's long
// options take integers, its off_t options integers, its pointer and function
// options pointers, functions, nullptr or 0; another kind gives
// CURLE_BAD_FUNCTION_ARGUMENT. Everything else is libcurl's answer.
CURLcode SetOption(CURL* handle, int option, const OptionValue& value);
template <typename T>
CURLcode EasySetopt(CURL* handle, int option, T value) {
  return SetOption(handle, option, MakeOptionValue(value));
}

// curl_multi_add_handle; on success the transfer starts, which raises
// NOTIFY_DOWNLOAD_SIZE with -1 (HTTP build) and NOTIFY_CONNECT_START.
CURLMcode MultiAddHandle(CURLM* multi, CURL* handle);
// curl_multi_remove_handle; afterwards no connection counts as attached to
// the transfer.
CURLMcode MultiRemoveHandle(CURLM* multi, CURL* handle);
// curl_easy_perform, after the start notifications.
CURLcode EasyPerform(CURL* handle);

// The value kept for OPT_TRANSFERINDEX, OPT_SENDWINSIZE or OPT_RECVWINSIZE;
// 0 when never set.
long AddedOption(CURL* handle, int option);

}  // namespace xfer

#endif  // VARNO_TRANSFER_COMMON_XFER_H_
