// The control connection of the UDP modes: server packets out (a 40-byte
// ServerPacketHeader echoing the client id, then the payload, framed), the
// client's framed messages in.
#ifndef VARNO_TOOLS_SERVER_CONTROL_CHANNEL_H_
#define VARNO_TOOLS_SERVER_CONTROL_CHANNEL_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/server/mode.h"

namespace server {

class ControlChannel {
 public:
  explicit ControlChannel(Session& session);

  // Sends one server packet with `command`; false when it could not be
  // written within 5 s (or the server stops).
  bool Send(uint32_t command, const uint8_t* payload = nullptr, size_t length = 0);
  // Waits up to `timeout_ms` for client messages and appends the header of
  // each complete one to `messages` (bodies shorter than a header are
  // skipped). "" while the connection is fine, else the end reason
  // ("peer-closed", "peer-reset", "bad-frame", "server-stop", ...).
  std::string Poll(int timeout_ms, std::vector<wire::ClientPacketHeader>* messages);
  // After the last packet: reads and discards until the client closes,
  // at most `timeout_ms`. Returns `reason` unless the server stops.
  std::string Linger(int timeout_ms, const std::string& reason);

 private:
  std::string Take(const uint8_t* data, size_t n, std::vector<wire::ClientPacketHeader>* messages);

  Session& session_;
  wire::FrameScanner scanner_;
  std::vector<uint8_t> buffer_;
  std::vector<wire::FrameScanner::Frame> frames_;
};

}  // namespace server

#endif  // VARNO_TOOLS_SERVER_CONTROL_CHANNEL_H_
