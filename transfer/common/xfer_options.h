// Options, notification codes and callback types that the transfer layer adds
// to libcurl. The numbers live in libcurl's option space (long options from 0,
// function options from 20000) and are set with xfer::EasySetopt (xfer.h),
// never with curl_easy_setopt: libcurl itself gives 244 and 245 other meanings.
#ifndef VARNO_TRANSFER_COMMON_XFER_OPTIONS_H_
#define VARNO_TRANSFER_COMMON_XFER_OPTIONS_H_

#include <cstdint>

namespace xfer {

// Added options. Setting any of them always succeeds.
enum : int {
  // NotifyFunction; none by default. While one is set the layer hooks the
  // transfer's socket, debug and wildcard callbacks (chaining the caller's).
  OPT_NOTIFYFUNCTION = 20242,
  // long: the transfer index handed to the progress function; 0 by default.
  OPT_TRANSFERINDEX = 243,
  // long: send and receive window sizes in bytes; kept with the transfer,
  // they do not change how it runs. 0 by default.
  OPT_SENDWINSIZE = 244,
  OPT_RECVWINSIZE = 245,
  // Libcurl's progress function option (CURLOPT_PROGRESSFUNCTION, which its
  // headers mark deprecated); here it takes an IndexedProgressFunction.
  OPT_PROGRESSFUNCTION = 20056,
};

// Notification codes and their payloads (valid only during the call).
enum : int32_t {
  // none: the transfer starts setting up its connection.
  NOTIFY_CONNECT_START = 0,
  // none: the TCP connection of a newly set-up connection has completed.
  NOTIFY_CONNECTED = 1,
  // none: FTP login answered 2xx (to USER or PASS).
  NOTIFY_FTP_LOGGED_IN = 2,
  // none: an FTP upload passed its TYPE step and sends STOR (or APPE).
  NOTIFY_FTP_STOR_START = 3,
  // none: an FTP file download passed its TYPE step and sends RETR.
  NOTIFY_FTP_RETR_START = 4,
  // const int64_t*: size from the listing of the matched file about to download.
  NOTIFY_FTP_WILDCARD_FILE = 5,
  // none: the HTTP(S) protocol's connect step begins (new connections only).
  NOTIFY_HTTP_CONNECT = 20,
  // const int64_t*: expected download size; -1 at the start of a transfer,
  // then the Content-Length of a response. HTTP library's build only.
  NOTIFY_DOWNLOAD_SIZE = 21,
  // const uint8_t*: u16 little-endian length L, then the L bytes of the first
  // non-empty Location value of a 3xx response, no terminating zero. HTTP
  // library's build only.
  NOTIFY_LOCATION = 22,
  // none: a connection attached to the transfer is closed. HTTP library's
  // build only.
  NOTIFY_DISCONNECT = 27,
  // const char*: numeric address (at most 45 characters) of a socket opened to
  // connect to the server, once per address tried. HTTP library's build only.
  NOTIFY_REMOTE_IP = 1000,
};

// Called with the transfer's progress data (libcurl option 10057), the code
// and the payload, on the thread inside a libcurl call for that transfer,
// never concurrently for one transfer. The result is ignored.
using NotifyFunction = int32_t (*)(void* progress_data, int32_t code, void* payload);

// Libcurl's progress function option (20056) takes this form here: integer
// amounts in bytes and the transfer's OPT_TRANSFERINDEX. A result other than
// 0 aborts the transfer with CURLE_ABORTED_BY_CALLBACK (42). Called only
// while progress notices are on (CURLOPT_NOPROGRESS 0); an extended
// transfer-information function (CURLOPT_XFERINFOFUNCTION) is called instead
// when one is set.
using IndexedProgressFunction = int32_t (*)(void* progress_data, int64_t download_total,
                                            int64_t downloaded, int64_t upload_total,
                                            int64_t uploaded, long transfer_index);

}  // namespace xfer

#endif  // VARNO_TRANSFER_COMMON_XFER_OPTIONS_H_
