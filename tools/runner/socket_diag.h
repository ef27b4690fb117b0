// The TCP state of another process's connections (the engine runs as a
// child), read from the kernel's socket diagnostics (NETLINK_SOCK_DIAG) of
// the caller's network namespace: every IPv4 TCP socket whose peer is
// `server`, with the kernel's TCP_INFO of each. Reading needs no privilege
// for one's own namespace.
#ifndef VARNO_TOOLS_RUNNER_SOCKET_DIAG_H_
#define VARNO_TOOLS_RUNNER_SOCKET_DIAG_H_

#include <netinet/in.h>

#include <cstdint>
#include <vector>

namespace runner {

struct TcpSocketState {
  uint32_t peerAddress = 0;  // network order
  uint16_t peerPort = 0;     // host order
  uint16_t localPort = 0;
  uint64_t inode = 0;
  uint32_t rttUs = 0;     // the sender's smoothed round trip
  uint32_t minRttUs = 0;  // 0 where the kernel does not report it
  uint32_t rcvRttUs = 0;  // the receiver's estimate (downloads)
  uint32_t totalRetrans = 0;
  uint32_t cwnd = 0;  // segments
  uint64_t bytesAcked = 0, bytesReceived = 0;
};

// Every established IPv4 TCP socket of the namespace; false when the kernel
// could not be asked.
bool DumpTcpStates(std::vector<TcpSocketState>* out);
// Those connected to `server` (address and port).
bool ReadTcpStates(const sockaddr_in& server, std::vector<TcpSocketState>* out);

}  // namespace runner

#endif  // VARNO_TOOLS_RUNNER_SOCKET_DIAG_H_
