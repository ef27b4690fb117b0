// UDP upload: counts the client's EPacket_ClientData datagrams on the
// port's UDP socket (optionally dropping every k-th, --drop-every), sends
// EPacket_ServerQos with a QosRecord every second on the control
// connection, and EPacket_ServerSummary with the totals when the client's
// EPacket_ClientUploadEnd arrives: once the datagrams sent before it have
// been counted, and with its index, the number of the client's last
// datagram, as the number expected (so a loss at the very end counts).
// Every record and a last line with the datagram numbers seen go to
// standard error.
#ifndef VARNO_TOOLS_SERVER_UDP_UPLOAD_MODE_H_
#define VARNO_TOOLS_SERVER_UDP_UPLOAD_MODE_H_

#include "tools/server/mode.h"

namespace server {

class UdpUploadMode : public Mode {
 public:
  std::string Serve(Session& session) override;
};

}  // namespace server

#endif  // VARNO_TOOLS_SERVER_UDP_UPLOAD_MODE_H_
