// What the kernel reports of a TCP peer (TCP_INFO on Linux and Android), so
// that an upload counts what reached the peer, not what sits in its own
// socket buffer, and places it at the moment the peer got it.
//
// The fields used, and the kernels that fill them:
//   tcpi_bytes_acked (4.1): bytes the peer acknowledged cumulatively;
//   tcpi_sacked, tcpi_snd_mss (every kernel): segments the peer holds past
//     a hole (selective acknowledgements) and their size;
//   tcpi_min_rtt (4.6): the path's smallest round trip; on older kernels
//     the smallest smoothed round trip (tcpi_rtt) seen stands in for it.
// Without tcpi_bytes_acked nothing of the peer is known: the upload then
// counts its successful sends.
#ifndef VARNO_ENGINE_BASE_TCP_ACKED_H_
#define VARNO_ENGINE_BASE_TCP_ACKED_H_

#include <cstdint>

namespace ts {

// One reading of a connected socket's TCP_INFO.
struct TcpPeerView {
  // Bytes of the sends the peer acknowledged since the connection was made;
  // -1 where the kernel does not report them.
  int64_t acked = -1;
  // Bytes the peer holds past the acknowledged ones (SACKed segments times
  // the segment size): received, waiting for a hole to be filled.
  int64_t sacked = 0;
  // The path's smallest round trip (tcpi_min_rtt), else the smoothed one
  // (tcpi_rtt); microseconds, 0 when not yet measured.
  uint32_t minRttUs = 0;
  uint32_t rttUs = 0;
};

// The peer as `fd`'s kernel sees it now.
TcpPeerView TcpPeer(int fd);

// Bytes of `fd`'s sends the peer has acknowledged since the connection was
// made; -1 where the kernel does not report them.
int64_t TcpBytesAcked(int fd);

// True when this kernel reports acknowledged bytes (checked once).
bool TcpAckedCountAvailable();

}  // namespace ts

#endif  // VARNO_ENGINE_BASE_TCP_ACKED_H_
