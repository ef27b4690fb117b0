// What the kernel reports a TCP peer acknowledged (TCP_INFO on Linux and
// Android), so that an upload counts what reached the peer, not what sits
// in its own socket buffer.
#ifndef VARNO_ENGINE_BASE_TCP_ACKED_H_
#define VARNO_ENGINE_BASE_TCP_ACKED_H_

#include <cstdint>

namespace ts {

// Bytes of `fd`'s sends the peer has acknowledged since the connection was
// made; -1 where the kernel does not report them.
int64_t TcpBytesAcked(int fd);

// True when this kernel reports acknowledged bytes (checked once).
bool TcpAckedCountAvailable();

}  // namespace ts

#endif  // VARNO_ENGINE_BASE_TCP_ACKED_H_
