// One way of serving a connection, chosen by the TestParams of its hello.
// Each mode lives in its own file and is listed in mode_registry.cc; a new
// mode adds a class and one table entry.
//
// Threads: Serve runs on the connection's own thread and returns when the
// test is over; it must return promptly once `stopFd` becomes readable.
#ifndef VARNO_TOOLS_SERVER_MODE_H_
#define VARNO_TOOLS_SERVER_MODE_H_

#include <netinet/in.h>

#include <memory>
#include <string>

#include "engine/records/params.h"
#include "engine/records/wire.h"
#include "tools/server/endpoint.h"
#include "tools/server/options.h"
#include "tools/server/stats.h"

namespace server {

class EgressBudget;
class TcpStateHistograms;
class UdpPort;

struct Session {
  int fd = -1;      // the connected socket, non-blocking
  int stopFd = -1;  // readable once the server shuts down
  const ServerOptions* options = nullptr;
  engine::TestParams params;       // from the hello
  wire::ClientPacketHeader hello;  // its header (clientId echoed by the server)
  ConnectionStats* stats = nullptr;
  UdpPort* udp = nullptr;          // the UDP socket of the session's port
  EgressBudget* egress = nullptr;  // the server's, shared by every sender
  // The server's histograms of its download senders' TCP state.
  TcpStateHistograms* tcpStates = nullptr;
  // The control connection's peer: the only address whose datagrams the
  // session takes, and the only one it sends to.
  Endpoint peer;
};

class Mode {
 public:
  virtual ~Mode() = default;
  // Serves until the end; returns the reason, e.g. "client-stop",
  // "peer-closed", "deadline", "server-stop".
  virtual std::string Serve(Session& session) = 0;
};

// The mode a hello asks for and its name; null (name "unsupported") when
// this server cannot serve it.
std::unique_ptr<Mode> CreateMode(const engine::TestParams& params, std::string* name);

}  // namespace server

#endif  // VARNO_TOOLS_SERVER_MODE_H_
