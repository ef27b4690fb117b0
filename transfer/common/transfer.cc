/*
 * Turns libcurl's callbacks into one ordered stream of notifications while still serving the
 * callbacks the caller set. Options are stored first, then either the static hooks or the caller's
 * own functions are installed on the handle. During a run, the socket, prereq and debug hooks feed
 * OnConnectionActive and the line handlers, whose per-run state OnStart must reset beforehand.
 * Notifications leave through Raise, which filters them by build. Closing a socket can happen
 * after its transfer is gone, so that path goes through the shared connection registry instead of
 * a Transfer pointer.
 */
#include "transfer/common/transfer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <utility>
#include <vector>

#include "transfer/common/connection_registry.h"
#include "transfer/common/protocol_lines.h"

#ifndef VARNO_XFER_HTTP_BUILD
#error "compile the transfer layer with VARNO_XFER_HTTP_BUILD set to 0 or 1"
#endif

namespace xfer {
namespace {

// The HTTP library's build raises 21, 22, 27 and 1000; the FTP library's does
// not, and skips the work behind them.
constexpr bool kHttpBuild = VARNO_XFER_HTTP_BUILD != 0;

// Codes not listed here are raised in both builds, so a new HTTP-only code has to be added to the
// switch.
bool RaisedInThisBuild(int32_t code) {
  switch (code) {
    case NOTIFY_DOWNLOAD_SIZE:
    case NOTIFY_LOCATION:
    case NOTIFY_DISCONNECT:
    case NOTIFY_REMOTE_IP: return kHttpBuild;
    default: return true;
  }
}

// The parentheses around curl_easy_setopt keep libcurl's macro of that name from expanding. The
// call is variadic and converts nothing, so T must already be the type the option expects: hence
// 1L rather than 1, and the casts to void*.
template <typename T>
void CurlSet(CURL* handle, CURLoption option, T value) {
  (curl_easy_setopt)(handle, option, value);
}

// Numeric text of a socket address, as libcurl prints it in "  Trying %s...".
std::string AddressText(const sockaddr* sa) {
  // Stays empty for a family other than IPv4 and IPv6, which callers can test for.
  char text[INET6_ADDRSTRLEN] = "";
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof(text));
  } else if (sa->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, text, sizeof(text));
  }
  return text;
}

// Reads the local side of the socket, the key under which PrereqHook attached a transfer. It needs
// an open descriptor; when the name cannot be read or is not an IP address the result is nullopt.
std::optional<std::pair<std::string, int>> LocalEndpoint(curl_socket_t fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  const sockaddr* sa = reinterpret_cast<const sockaddr*>(&ss);
  int port = 0;
  if (sa->sa_family == AF_INET) {
    port = ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port);
  } else if (sa->sa_family == AF_INET6) {
    port = ntohs(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port);
  } else {
    return std::nullopt;
  }
  return std::make_pair(AddressText(sa), port);
}

// Libcurl's own verbose output when no debug function is set.
void DefaultDebugOutput(FILE* out, curl_infotype type, const char* data, size_t size) {
  const char* prefix = nullptr;
  switch (type) {
    case CURLINFO_TEXT: prefix = "* "; break;
    case CURLINFO_HEADER_IN: prefix = "< "; break;
    case CURLINFO_HEADER_OUT: prefix = "> "; break;
    default: return;
  }
  if (out == nullptr) out = stderr;
  // The data carries no terminating zero, so it is written by size; the prefixes are two
  // characters each.
  fwrite(prefix, 2, 1, out);
  fwrite(data, size, 1, out);
}

}  // namespace

// Stores an option and brings the handle's callbacks up to date. True means the option was dealt
// with here; false means libcurl itself still has to receive it. Cases that `break` share the
// ApplyNotificationHooks call at the end, while those that return early do their own update or
// need none.
bool Transfer::SetOption(int option, const OptionValue& value, CURLcode* result) {
  using Kind = OptionValue::Kind;
  // A value of the wrong kind reads as null or 0, so it clears the option instead of being
  // reinterpreted.
  auto function = [&value]() { return value.kind == Kind::kFunction ? value.function : nullptr; };
  auto integer = [&value]() { return value.kind == Kind::kInteger ? value.integer : 0; };
  *result = CURLE_OK;
  switch (option) {
    case OPT_NOTIFYFUNCTION:
      notify_ = reinterpret_cast<NotifyFunction>(function());
      ApplyNotificationHooks();
      return true;
    case OPT_TRANSFERINDEX: transfer_index_ = static_cast<long>(integer()); return true;
    case OPT_SENDWINSIZE: send_window_ = static_cast<long>(integer()); return true;
    case OPT_RECVWINSIZE: recv_window_ = static_cast<long>(integer()); return true;
    case OPT_PROGRESSFUNCTION:
      progress_ = reinterpret_cast<IndexedProgressFunction>(function());
      ApplyProgressHook();
      return true;
    case CURLOPT_XFERINFOFUNCTION:
      xferinfo_ = reinterpret_cast<curl_xferinfo_callback>(function());
      ApplyProgressHook();
      return true;
    case CURLOPT_PROGRESSDATA:  // also CURLOPT_XFERINFODATA
      // The same pointer is the first argument of the notify function, so progress data and
      // notification receiver cannot be set apart.
      progress_data_ = value.pointer;
      ApplyProgressHook();
      return true;
    case CURLOPT_OPENSOCKETFUNCTION:
      open_socket_ = reinterpret_cast<curl_opensocket_callback>(function());
      break;
    case CURLOPT_OPENSOCKETDATA: open_socket_data_ = value.pointer; break;
    case CURLOPT_CLOSESOCKETFUNCTION:
      close_socket_ = reinterpret_cast<curl_closesocket_callback>(function());
      break;
    case CURLOPT_CLOSESOCKETDATA: close_socket_data_ = value.pointer; break;
    case CURLOPT_PREREQFUNCTION:
      prereq_ = reinterpret_cast<curl_prereq_callback>(function());
      break;
    case CURLOPT_PREREQDATA: prereq_data_ = value.pointer; break;
    case CURLOPT_DEBUGFUNCTION: debug_ = reinterpret_cast<curl_debug_callback>(function()); break;
    case CURLOPT_DEBUGDATA: debug_data_ = value.pointer; break;
    case CURLOPT_VERBOSE: verbose_ = integer() != 0; break;
    case CURLOPT_CHUNK_BGN_FUNCTION:
      chunk_begin_ = reinterpret_cast<curl_chunk_bgn_callback>(function());
      break;
    case CURLOPT_CHUNK_END_FUNCTION:
      chunk_end_ = reinterpret_cast<curl_chunk_end_callback>(function());
      break;
    case CURLOPT_CHUNK_DATA: chunk_data_ = value.pointer; break;
    case CURLOPT_STDERR:
      // Kept for the default verbose output, and libcurl needs it too.
      stderr_ = static_cast<FILE*>(value.pointer);
      return false;
    default: return false;
  }
  ApplyNotificationHooks();
  return true;
}

long Transfer::AddedOption(int option) const {
  switch (option) {
    case OPT_TRANSFERINDEX: return transfer_index_;
    case OPT_SENDWINSIZE: return send_window_;
    case OPT_RECVWINSIZE: return recv_window_;
    default: return 0;
  }
}

// Reinstalls the whole set from the stored fields each time, so options may be set in any order
// and repeated calls do no harm. Without a notify function the handle gets exactly the caller's
// callbacks and data back. Function and data must switch together: a hook given the caller's
// pointer would cast it to a Transfer.
void Transfer::ApplyNotificationHooks() {
  const bool hook = notify_ != nullptr;
  CURL* h = handle_;
  CurlSet(h, CURLOPT_OPENSOCKETFUNCTION, hook ? &OpenSocketHook : open_socket_);
  CurlSet(h, CURLOPT_OPENSOCKETDATA, hook ? static_cast<void*>(this) : open_socket_data_);
  // The close-socket data stays with the connection after this transfer is
  // gone, so the hook gets none and looks the socket up in the registry.
  const bool hook_close = hook && kHttpBuild;
  CurlSet(h, CURLOPT_CLOSESOCKETFUNCTION, hook_close ? &CloseSocketHook : close_socket_);
  CurlSet(h, CURLOPT_CLOSESOCKETDATA, hook_close ? nullptr : close_socket_data_);
  CurlSet(h, CURLOPT_PREREQFUNCTION, hook_close ? &PrereqHook : prereq_);
  CurlSet(h, CURLOPT_PREREQDATA, hook_close ? static_cast<void*>(this) : prereq_data_);
  // The debug hook sees every protocol line in order, so it needs verbose on;
  // the caller's verbose setting decides what is passed on.
  CurlSet(h, CURLOPT_DEBUGFUNCTION, hook ? &DebugHook : debug_);
  CurlSet(h, CURLOPT_DEBUGDATA, hook ? static_cast<void*>(this) : debug_data_);
  CurlSet(h, CURLOPT_VERBOSE, (hook || verbose_) ? 1L : 0L);
  CurlSet(h, CURLOPT_CHUNK_BGN_FUNCTION, hook ? &ChunkBeginHook : chunk_begin_);
  // Once hooked, the chunk data is this transfer, so the caller's end function can be reached only
  // through a hook that hands it its own data. If the caller has none, nothing is installed, as
  // this hook raises no notification.
  CurlSet(h, CURLOPT_CHUNK_END_FUNCTION, (hook && chunk_end_) ? &ChunkEndHook : chunk_end_);
  CurlSet(h, CURLOPT_CHUNK_DATA, hook ? static_cast<void*>(this) : chunk_data_);
}

void Transfer::ApplyProgressHook() {
  CURL* h = handle_;
  // One hook serves both callback forms and picks between them at call time.
  if (progress_ != nullptr || xferinfo_ != nullptr) {
    CurlSet(h, CURLOPT_XFERINFOFUNCTION, &XferInfoHook);
    CurlSet(h, CURLOPT_XFERINFODATA, static_cast<void*>(this));
  } else {
    CurlSet(h, CURLOPT_XFERINFOFUNCTION, static_cast<curl_xferinfo_callback>(nullptr));
    CurlSet(h, CURLOPT_XFERINFODATA, progress_data_);
  }
}

// Clears what the previous run left behind. It has to come before the run's first hook call: an
// old active_ would suppress the connected notices, and an old http_status_ could make headers be
// read under the wrong response.
void Transfer::OnStart() {
  active_ = false;
  pending_connected_ = false;
  protocol_ = Protocol::kUnknown;
  http_status_ = 0;
  location_seen_ = false;
  ftp_command_.clear();
  // The sizes are reset as the transfer starts.
  RaiseDownloadSize(-1);
  Raise(NOTIFY_CONNECT_START, nullptr);
}

void Transfer::OnDetach() {
  // Only the HTTP build registers sockets and attaches transfers, so the other has nothing to
  // undo.
  if (kHttpBuild) ConnectionRegistry::Get().DetachAll(this);
}

void Transfer::Raise(int32_t code, void* payload) {
  if (notify_ != nullptr && RaisedInThisBuild(code)) notify_(progress_data_, code, payload);
}

void Transfer::RaiseDownloadSize(int64_t size) {
  if (!kHttpBuild) return;
  // The receiver gets a pointer to this local, valid only during the call, so it must copy the
  // value to keep it.
  int64_t copy = size;
  Raise(NOTIFY_DOWNLOAD_SIZE, &copy);
}

void Transfer::OnConnectionActive() {
  // Several hooks call this, and whichever comes first in a run does the work; the later calls
  // return here.
  if (active_) return;
  active_ = true;
  const char* scheme = nullptr;
  // Stays kOther when the scheme is missing or is neither HTTP nor FTP; the lines of such a
  // transfer are then ignored.
  protocol_ = Protocol::kOther;
  if (curl_easy_getinfo(handle_, CURLINFO_SCHEME, &scheme) == CURLE_OK && scheme != nullptr) {
    if (curl_strequal(scheme, "http") || curl_strequal(scheme, "https")) {
      protocol_ = Protocol::kHttp;
    } else if (curl_strequal(scheme, "ftp") || curl_strequal(scheme, "ftps")) {
      protocol_ = Protocol::kFtp;
    }
  }
  if (pending_connected_) {
    // Nothing passes over a socket before its TCP connection completes, so
    // the first traffic of the run (TLS handshake, request, FTP greeting) is
    // the moment a new connection is known to be connected.
    pending_connected_ = false;
    // pending_connected_ is set only when a socket was opened, so a run on a reused connection
    // raises neither notice.
    Raise(NOTIFY_CONNECTED, nullptr);
    if (protocol_ == Protocol::kHttp) Raise(NOTIFY_HTTP_CONNECT, nullptr);
  }
}

void Transfer::OnDebug(curl_infotype type, std::string_view text) {
  // Informational text is not traffic and may appear while still connecting, so it must not mark
  // the connection active.
  if (type == CURLINFO_TEXT || type >= CURLINFO_END) return;
  OnConnectionActive();
  // Of the outgoing headers only FTP commands matter; HTTP requests, body data and TLS data have
  // done their part by marking the connection active.
  if (type != CURLINFO_HEADER_IN && !(type == CURLINFO_HEADER_OUT && protocol_ == Protocol::kFtp)) {
    return;
  }
  while (!text.empty()) {
    size_t end = text.find('\n');
    // One block may hold several lines. Each keeps its newline, and a last piece without one is
    // taken whole, so every pass removes at least one character and the loop ends.
    std::string_view line = text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
    text.remove_prefix(line.size());
    if (protocol_ == Protocol::kHttp) {
      OnHttpHeaderLine(line);
    } else if (protocol_ == Protocol::kFtp) {
      if (type == CURLINFO_HEADER_OUT) {
        OnFtpCommand(line);
      } else {
        OnFtpReply(line);
      }
    }
  }
}

void Transfer::OnHttpHeaderLine(std::string_view line) {
  if (!kHttpBuild) return;
  // A status line begins a new response, so after a redirect or an interim reply the following
  // headers are judged by the new code and a Location may be reported again.
  if (std::optional<int> status = HttpStatusCode(line)) {
    http_status_ = *status;
    location_seen_ = false;
    return;
  }
  if (http_status_ >= 100 && http_status_ < 200) return;  // interim response
  if (std::optional<std::string_view> length = HeaderValue(line, "Content-Length")) {
    // A value that does not parse raises nothing, so the receiver keeps the size it was last told.
    if (std::optional<int64_t> size = ParseContentLength(*length)) RaiseDownloadSize(*size);
    return;
  }
  // Only the first non-empty Location of a 3xx response is reported; an empty one does not use up
  // the turn.
  if (http_status_ >= 300 && http_status_ < 400 && !location_seen_) {
    std::optional<std::string_view> location = HeaderValue(line, "Location");
    if (location && !location->empty()) {
      location_seen_ = true;
      std::vector<uint8_t> payload = LocationPayload(*location);
      Raise(NOTIFY_LOCATION, payload.data());
    }
  }
}

void Transfer::OnFtpCommand(std::string_view line) {
  // Remembered until the final reply arrives, since a reply line does not say which command it
  // answers.
  ftp_command_ = FtpCommandWord(line);
  // Libcurl sends RETR or STOR only once the TYPE step before it (a TYPE
  // command when the type must change) has passed without error.
  if (ftp_command_ == "RETR") {
    Raise(NOTIFY_FTP_RETR_START, nullptr);
  } else if (ftp_command_ == "STOR" || ftp_command_ == "APPE") {
    Raise(NOTIFY_FTP_STOR_START, nullptr);
  }
}

void Transfer::OnFtpReply(std::string_view line) {
  std::optional<int> code = FtpFinalReplyCode(line);
  if (!code) return;
  // For example, USER answered by 331 gives 331 / 100 = 3 and raises nothing, then PASS answered
  // by 230 gives 2 and reports the login. A server that needs no password answers USER with 230
  // and is covered too.
  if ((ftp_command_ == "USER" || ftp_command_ == "PASS") && *code / 100 == 2) {
    Raise(NOTIFY_FTP_LOGGED_IN, nullptr);
  }
  // A final reply settles the command, so a second one, such as 226 after the 150 to a RETR, is
  // not matched to it.
  ftp_command_.clear();
}

int Transfer::ForwardDebug(CURL* handle, curl_infotype type, char* data, size_t size) {
  // libcurl's verbose may be on just for the hook, so the caller's own setting decides here
  // whether anything is shown.
  if (!verbose_) return 0;
  if (debug_ != nullptr) return debug_(handle, type, data, size, debug_data_);
  DefaultDebugOutput(stderr_, type, data, size);
  return 0;
}

curl_socket_t Transfer::OpenSocketHook(void* clientp, curlsocktype purpose,
                                       struct curl_sockaddr* address) {
  auto* self = static_cast<Transfer*>(clientp);
  curl_socket_t fd = self->open_socket_ != nullptr
                         ? self->open_socket_(self->open_socket_data_, purpose, address)
                         : socket(address->family, address->socktype, address->protocol);
  // A failed open is passed straight back, with nothing registered and no notification raised.
  if (fd == CURL_SOCKET_BAD) return fd;
  if (kHttpBuild) {
    // The caller's close function is recorded per socket now, because CloseSocketHook gets no
    // transfer to ask when the socket is closed.
    ConnectionRegistry::Get().AddSocket(fd, {self->close_socket_, self->close_socket_data_});
  }
  if (purpose == CURLSOCKTYPE_IPCXN) {
    // Before the run's first traffic this is the transfer's own connection
    // (an FTP data connection comes later).
    if (!self->active_) self->pending_connected_ = true;
    if (kHttpBuild) {
      std::string text = AddressText(&address->addr);
      // The receiver sees a zero-terminated string that lives only until the call returns.
      if (!text.empty()) self->Raise(NOTIFY_REMOTE_IP, text.data());
    }
  }
  return fd;
}

int Transfer::CloseSocketHook(void* /*clientp*/, curl_socket_t fd) {
  // The local endpoint has to be read before the descriptor is closed, as getsockname fails
  // afterwards. The disconnect notice likewise goes out while the socket is still open.
  ConnectionRegistry::Closed closed = ConnectionRegistry::Get().TakeSocket(fd, LocalEndpoint(fd));
  if (closed.attached) closed.attached->Raise(NOTIFY_DISCONNECT, nullptr);
  // A close function recorded when the socket was opened takes over the closing completely;
  // otherwise the descriptor is closed here.
  if (closed.closer.function != nullptr) return closed.closer.function(closed.closer.data, fd);
  return close(fd);
}

int Transfer::PrereqHook(void* clientp, char* primary_ip, char* local_ip, int primary_port,
                         int local_port) {
  auto* self = static_cast<Transfer*>(clientp);
  // libcurl calls this once the connection is ready and before the request goes out, so the
  // connected notices are raised by now at the latest, even if no traffic was seen.
  self->OnConnectionActive();
  if (local_ip != nullptr) {
    // This callback is given no descriptor, so the connection is identified by local address and
    // port, which CloseSocketHook can work out again from the socket. It runs for reused
    // connections too, which moves the attachment to the current transfer. The reference is weak,
    // so the registry does not keep the transfer alive.
    ConnectionRegistry::Get().Attach(local_ip, local_port, self->weak_from_this());
  }
  if (self->prereq_ != nullptr) {
    return self->prereq_(self->prereq_data_, primary_ip, local_ip, primary_port, local_port);
  }
  return CURL_PREREQFUNC_OK;
}

int Transfer::DebugHook(CURL* handle, curl_infotype type, char* data, size_t size, void* clientp) {
  auto* self = static_cast<Transfer*>(clientp);
  // Notifications come before the caller's debug output for the same data.
  self->OnDebug(type, std::string_view(data, size));
  return self->ForwardDebug(handle, type, data, size);
}

long Transfer::ChunkBeginHook(const void* file_info, void* clientp, int remains) {
  auto* self = static_cast<Transfer*>(clientp);
  // The caller is asked first, so a file it skips or refuses is not announced; its answer goes
  // back to libcurl unchanged.
  long answer = self->chunk_begin_ != nullptr
                    ? self->chunk_begin_(file_info, self->chunk_data_, remains)
                    : CURL_CHUNK_BGN_FUNC_OK;
  const auto* info = static_cast<const curl_fileinfo*>(file_info);
  // Libcurl downloads only plain files of the listing.
  if (answer == CURL_CHUNK_BGN_FUNC_OK && info->filetype == CURLFILETYPE_FILE) {
    // Copied into a 64-bit local, since the notification's payload is a pointer to eight bytes.
    int64_t size = info->size;
    self->Raise(NOTIFY_FTP_WILDCARD_FILE, &size);
  }
  return answer;
}

long Transfer::ChunkEndHook(void* clientp) {
  auto* self = static_cast<Transfer*>(clientp);
  return self->chunk_end_ != nullptr ? self->chunk_end_(self->chunk_data_) : CURL_CHUNK_END_FUNC_OK;
}

int Transfer::XferInfoHook(void* clientp, curl_off_t download_total, curl_off_t downloaded,
                           curl_off_t upload_total, curl_off_t uploaded) {
  auto* self = static_cast<Transfer*>(clientp);
  // When both forms are set, the standard callback wins and the indexed one is not called.
  if (self->xferinfo_ != nullptr) {
    return self->xferinfo_(self->progress_data_, download_total, downloaded, upload_total,
                           uploaded);
  }
  if (self->progress_ != nullptr) {
    int32_t answer = self->progress_(self->progress_data_, download_total, downloaded, upload_total,
                                     uploaded, self->transfer_index_);
    // libcurl aborts the transfer on a non-zero answer, except for CURL_PROGRESSFUNC_CONTINUE,
    // which means carry on. Reducing every non-zero answer to 1 rules out hitting that value by
    // chance.
    return answer != 0 ? 1 : 0;
  }
  return 0;
}

}  // namespace xfer
