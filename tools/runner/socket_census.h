// What the kernel counts of the runner's own TCP connections to its servers
// (this process's sockets and those of its children, the launcher's engine):
// how many moved data at once and how many bytes each server got or gave.
// A counter that is not the engine's, so a connection the server refused or
// dropped shows however the engine reports it. One owner thread.
#ifndef VARNO_TOOLS_RUNNER_SOCKET_CENSUS_H_
#define VARNO_TOOLS_RUNNER_SOCKET_CENSUS_H_

#include <cstdint>
#include <map>
#include <vector>

#include "tools/runner/run_types.h"

namespace runner {

class SocketCensus {
 public:
  // `servers`: dotted IPv4 endpoints; `upload`: count what the servers
  // acknowledged, else what this side received.
  SocketCensus(const std::vector<Endpoint>& servers, bool upload);

  // One look at the kernel's table. Before Start the bytes are the warm-up.
  void Sample();
  // The measured time begins: bytes from here on count.
  void Start();
  bool started() const { return start_ms_ != 0; }
  // At least one look after the start: the figures below count something.
  bool counted() const { return ok_ && looks_ > 0; }

  // False when the kernel's table could not be read (the figures are then
  // not counted).
  bool ok() const { return ok_; }
  // Per server, in the order given (a server listed twice is counted once
  // and shown at its first place).
  std::vector<ServerFigure> Figures() const;
  // Most connections that moved data between two looks, over all servers.
  int MostMoving() const { return most_moving_; }

 private:
  struct Tracked {
    size_t server = 0;
    uint64_t base = 0;  // bytes when the measured time began or it was first seen
    uint64_t last = 0;
  };
  std::vector<Endpoint> servers_;
  bool upload_;
  bool ok_ = true;
  int64_t start_ms_ = 0;
  int64_t last_ms_ = 0;
  std::map<uint64_t, Tracked> sockets_;  // by inode
  std::vector<int> most_per_server_;
  std::vector<int64_t> last_moving_ms_;  // per server; 0: never
  int most_moving_ = 0;
  int looks_ = 0;  // after the start
};

}  // namespace runner

#endif  // VARNO_TOOLS_RUNNER_SOCKET_CENSUS_H_
