/*
 * Carries framed messages both ways over one session's socket, with every wait going through
 * WaitSession so that a server stop interrupts it. Send writes a whole frame against a deadline.
 * Poll does one wait and at most one ReadSome, then hands the bytes to Take for decoding; Linger
 * repeats Poll and throws the messages away.
 */
#include "tools/server/control_channel.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "tools/server/session_io.h"

namespace server {

ControlChannel::ControlChannel(Session& session) : session_(session), buffer_(kControlBufferSize) {}

bool ControlChannel::Send(uint32_t command, const uint8_t* payload, size_t length) {
  std::vector<uint8_t> frame(wire::kFramePrefixSize + wire::kServerHeaderSize + length);
  wire::PutFrameLength(frame.data(), static_cast<uint32_t>(wire::kServerHeaderSize + length));
  wire::ServerPacketHeader h;
  h.messageId = session_.hello.clientId;
  h.command = command;
  wire::EncodeServerHeader(h, frame.data() + wire::kFramePrefixSize);
  if (length > 0) {
    std::copy(payload, payload + length,
              frame.begin() + wire::kFramePrefixSize + wire::kServerHeaderSize);
  }
  // One deadline covers the whole frame, so a client that drains it slowly cannot extend the time
  // with each partial send.
  const int64_t deadline = NowMs() + 5000;
  size_t sent = 0;
  while (sent < frame.size()) {
    int64_t left = deadline - NowMs();
    if (left <= 0) return false;
    Readiness ready = WaitSession(session_, false, true, static_cast<int>(left));
    if (ready.stop) return false;
    if (!ready.writable) continue;
    ssize_t n =
        send(session_.fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      session_.stats->sent.fetch_add(n);
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return false;
    }
  }
  return true;
}

std::string ControlChannel::Take(const uint8_t* data, size_t n,
                                 std::vector<wire::ClientPacketHeader>* messages) {
  // The scanner is a member, so successive reads of the connection go through the same one. A
  // header that does not decode is skipped without ending the connection.
  const bool ok = ScanFrames(&scanner_, data, n, &frames_, [&](const wire::FrameScanner::Frame& f) {
    wire::ClientPacketHeader h;
    if (wire::DecodeClientHeader(f.head, f.headBytes, &h)) messages->push_back(h);
  });
  return ok ? "" : "bad-frame";
}

std::string ControlChannel::Poll(int timeout_ms, std::vector<wire::ClientPacketHeader>* messages) {
  Readiness ready = WaitSession(session_, true, false, timeout_ms);
  if (ready.stop) return "server-stop";
  // A time-out also returns "", so callers tell it from news only by whether `messages` grew.
  if (!ready.readable) return "";
  size_t n = 0;
  std::string end = ReadSome(session_.fd, buffer_.data(), buffer_.size(), &n);
  if (!end.empty()) return end;
  session_.stats->received.fetch_add(static_cast<int64_t>(n));
  return Take(buffer_.data(), n, messages);
}

std::string ControlChannel::Linger(int timeout_ms, const std::string& reason) {
  const int64_t deadline = NowMs() + timeout_ms;
  std::vector<wire::ClientPacketHeader> ignored;
  while (true) {
    int64_t left = deadline - NowMs();
    if (left <= 0) return reason;
    std::string end = Poll(static_cast<int>(left), &ignored);
    ignored.clear();
    if (end == "server-stop") return end;
    // Any other end, even a bad frame, means there is nothing left to wait for, and the caller's
    // reason stands.
    if (!end.empty()) return reason;
  }
}

}  // namespace server
