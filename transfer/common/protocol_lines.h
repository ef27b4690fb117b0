// Reading the protocol lines that libcurl shows a transfer's debug hook:
// HTTP status and header lines, FTP commands and replies. Lines may end in
// CR LF; nothing here keeps state.
#ifndef VARNO_TRANSFER_COMMON_PROTOCOL_LINES_H_
#define VARNO_TRANSFER_COMMON_PROTOCOL_LINES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace xfer {

// The status code of an HTTP status line ("HTTP/1.1 302 Found", "HTTP/2 200").
std::optional<int> HttpStatusCode(std::string_view line);

// When `line` is a header named `name` (any case), its value without the
// white space around it.
std::optional<std::string_view> HeaderValue(std::string_view line, std::string_view name);

// A Content-Length value: decimal digits that fit a signed 64-bit number.
std::optional<int64_t> ParseContentLength(std::string_view value);

// The payload of NOTIFY_LOCATION: the value's length truncated to 16 bits as
// a little-endian u16, then that many bytes of the value.
std::vector<uint8_t> LocationPayload(std::string_view value);

// The code of the last line of an FTP reply ("230 Login successful.");
// nothing for continuation lines ("230-Welcome") and other text.
std::optional<int> FtpFinalReplyCode(std::string_view line);

// The command word of an FTP command line, in upper case ("RETR a.bin" ->
// "RETR").
std::string FtpCommandWord(std::string_view line);

}  // namespace xfer

#endif  // VARNO_TRANSFER_COMMON_PROTOCOL_LINES_H_
