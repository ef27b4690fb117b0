// A hostile FTP or HTTP peer on 127.0.0.1 (or another loopback address) (scripted_peer.py under
// /usr/bin/python3): one way of misbehaving per mode, listed in the script.
// Stopped and reaped by the destructor. One owner thread.
#ifndef VARNO_TESTING_SCRIPTED_PEER_H_
#define VARNO_TESTING_SCRIPTED_PEER_H_

#include <cstdint>
#include <string>

#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace varno_testing {

class ScriptedPeer {
 public:
  // False with the reason in `log()` when the peer does not come up.
  bool Start(const std::string& mode, int64_t size = 100000,
             const std::string& address = "127.0.0.1");
  int port() const { return port_; }
  std::string log() const;

 private:
  TempDir dir_{"peer"};
  ChildProcess process_;
  int port_ = -1;
};

}  // namespace varno_testing

#endif  // VARNO_TESTING_SCRIPTED_PEER_H_
