// TCP download: streams raw bytes as fast as the connection takes them
// (or at the rate cap) until EPacket_ClientStop, the peer closing, or
// time + nodataflowtimeout + grace seconds after the hello.
#ifndef VARNO_TOOLS_SERVER_TCP_DOWNLOAD_MODE_H_
#define VARNO_TOOLS_SERVER_TCP_DOWNLOAD_MODE_H_

#include "tools/server/mode.h"

namespace server {

class TcpDownloadMode : public Mode {
 public:
  std::string Serve(Session& session) override;
};

}  // namespace server

#endif  // VARNO_TOOLS_SERVER_TCP_DOWNLOAD_MODE_H_
