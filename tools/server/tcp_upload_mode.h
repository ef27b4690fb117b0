// TCP upload: reads the client's frames (EPacket_ClientData), discards them
// and counts the bytes, until the peer closes or time + nodataflowtimeout +
// grace seconds after the hello.
#ifndef VARNO_TOOLS_SERVER_TCP_UPLOAD_MODE_H_
#define VARNO_TOOLS_SERVER_TCP_UPLOAD_MODE_H_

#include "tools/server/mode.h"

namespace server {

class TcpUploadMode : public Mode {
 public:
  std::string Serve(Session& session) override;
};

}  // namespace server

#endif  // VARNO_TOOLS_SERVER_TCP_UPLOAD_MODE_H_
