// UDP download: learns the client's UDP address from its
// EPacket_ClientResponse datagrams, sends EPacket_ServerStart on the
// control connection (not with --no-start), streams datagrams of
// `packetsize` bytes to that address at the rate of the hello on an absolute
// schedule (datagram n leaves n * packetsize / rate after the start) until
// the client's test is over: the client measures `time` seconds after a
// warm-up of about a second, then closes the control connection, which ends
// the stream. Should it not close, EPacket_ServerFinish follows after `time`
// + kClientWarmUpMs; with --end-early it follows after `time` seconds (before
// the client's own end, so that its finish path is used). A hello with rate 0
// gets kDefaultUdpRate; --rate-cap lowers the rate. --drop-every k leaves
// out every k-th datagram; --stop-after N stops sending after N seconds and
// sends no finish (the client sees no flow).
#ifndef VARNO_TOOLS_SERVER_UDP_DOWNLOAD_MODE_H_
#define VARNO_TOOLS_SERVER_UDP_DOWNLOAD_MODE_H_

#include <cstdint>

#include "tools/server/mode.h"

namespace server {

// Bytes per second when the hello asks for rate 0: 10 Mbit/s, modest
// enough not to flood a path whose capacity nobody stated.
constexpr int64_t kDefaultUdpRate = 1250000;

// How long past `time` the stream may be needed: the client's measured span
// begins at its first timer tick at least a second after its start on which
// data has arrived.
constexpr int64_t kClientWarmUpMs = 2000;

class UdpDownloadMode : public Mode {
 public:
  std::string Serve(Session& session) override;
};

}  // namespace server

#endif  // VARNO_TOOLS_SERVER_UDP_DOWNLOAD_MODE_H_
