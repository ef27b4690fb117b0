// The layer's state for one libcurl easy handle: the caller's values of the
// options that the layer takes over, the added options, and what the
// transfer has shown so far in its current run. It installs its own hooks on
// the handle while a notification function is set (and its progress hook
// while a progress function is set) and chains every call to the caller's
// own callback, so the caller sees what plain libcurl would give it.
//
// Threads: used by the thread that owns the handle; the hooks run on the
// thread inside a libcurl call for the handle.
#ifndef VARNO_TRANSFER_COMMON_TRANSFER_H_
#define VARNO_TRANSFER_COMMON_TRANSFER_H_

#include <curl/curl.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "transfer/common/xfer.h"
#include "transfer/common/xfer_options.h"

namespace xfer {

class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  explicit Transfer(CURL* handle) : handle_(handle) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // True when the layer owns `option`; then `*result` is the answer and the
  // option must not reach libcurl as it is.
  bool SetOption(int option, const OptionValue& value, CURLcode* result);
  // Value of OPT_TRANSFERINDEX, OPT_SENDWINSIZE or OPT_RECVWINSIZE; 0 else.
  long AddedOption(int option) const;

  // The transfer starts (added to a multi handle or performed).
  void OnStart();
  // No connection counts as attached to the transfer any more.
  void OnDetach();

  // Calls the notification function, if any, with the progress data.
  void Raise(int32_t code, void* payload);

 private:
  enum class Protocol { kUnknown, kHttp, kFtp, kOther };

  // Points libcurl at the layer's hooks or back at the caller's callbacks.
  void ApplyNotificationHooks();
  void ApplyProgressHook();

  // The connection carries traffic for the transfer: the first such moment
  // of a run completes a new connection's set-up.
  void OnConnectionActive();
  void OnDebug(curl_infotype type, std::string_view text);
  void OnHttpHeaderLine(std::string_view line);
  void OnFtpCommand(std::string_view line);
  void OnFtpReply(std::string_view line);
  void RaiseDownloadSize(int64_t size);
  int ForwardDebug(CURL* handle, curl_infotype type, char* data, size_t size);

  static curl_socket_t OpenSocketHook(void* clientp, curlsocktype purpose,
                                      struct curl_sockaddr* address);
  static int CloseSocketHook(void* clientp, curl_socket_t fd);
  static int PrereqHook(void* clientp, char* primary_ip, char* local_ip, int primary_port,
                        int local_port);
  static int DebugHook(CURL* handle, curl_infotype type, char* data, size_t size, void* clientp);
  static long ChunkBeginHook(const void* file_info, void* clientp, int remains);
  static long ChunkEndHook(void* clientp);
  static int XferInfoHook(void* clientp, curl_off_t download_total, curl_off_t downloaded,
                          curl_off_t upload_total, curl_off_t uploaded);

  CURL* const handle_;

  // Added options.
  NotifyFunction notify_ = nullptr;
  long transfer_index_ = 0;
  long send_window_ = 0;
  long recv_window_ = 0;

  // The caller's values of the options that the layer takes over.
  IndexedProgressFunction progress_ = nullptr;
  curl_xferinfo_callback xferinfo_ = nullptr;
  void* progress_data_ = nullptr;
  curl_opensocket_callback open_socket_ = nullptr;
  void* open_socket_data_ = nullptr;
  curl_closesocket_callback close_socket_ = nullptr;
  void* close_socket_data_ = nullptr;
  curl_prereq_callback prereq_ = nullptr;
  void* prereq_data_ = nullptr;
  curl_debug_callback debug_ = nullptr;
  void* debug_data_ = nullptr;
  bool verbose_ = false;
  FILE* stderr_ = nullptr;
  curl_chunk_bgn_callback chunk_begin_ = nullptr;
  curl_chunk_end_callback chunk_end_ = nullptr;
  void* chunk_data_ = nullptr;

  // The current run.
  bool active_ = false;             // the connection has carried traffic
  bool pending_connected_ = false;  // a new connection's socket was opened
  Protocol protocol_ = Protocol::kUnknown;
  int http_status_ = 0;
  bool location_seen_ = false;
  std::string ftp_command_;  // the last FTP command sent
};

}  // namespace xfer

#endif  // VARNO_TRANSFER_COMMON_TRANSFER_H_
