#include "engine/base/tcp_acked.h"

// The kernel's struct tcp_info: glibc's <netinet/tcp.h> ends before
// tcpi_bytes_acked (kernel 4.1), so this file alone takes the kernel's.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

namespace ts {
namespace {

// True when a record of `length` bytes, as an older kernel may fill it,
// reaches the end of the field at `offset` of `size` bytes.
bool Has(socklen_t length, size_t offset, size_t size) { return length >= offset + size; }

}  // namespace

TcpPeerView TcpPeer(int fd) {
  TcpPeerView view;
  struct tcp_info info;
  memset(&info, 0, sizeof(info));
  socklen_t length = sizeof(info);
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return view;
  view.rttUs = info.tcpi_rtt;
  view.minRttUs = info.tcpi_rtt;
  if (Has(length, offsetof(struct tcp_info, tcpi_min_rtt), sizeof(info.tcpi_min_rtt)) &&
      info.tcpi_min_rtt != 0 && info.tcpi_min_rtt != ~0u) {
    view.minRttUs = info.tcpi_min_rtt;
  }
  if (!Has(length, offsetof(struct tcp_info, tcpi_bytes_acked), sizeof(info.tcpi_bytes_acked))) {
    return view;
  }
  view.acked = static_cast<int64_t>(info.tcpi_bytes_acked);
  view.sacked = static_cast<int64_t>(info.tcpi_sacked) * static_cast<int64_t>(info.tcpi_snd_mss);
  return view;
}

int64_t TcpBytesAcked(int fd) { return TcpPeer(fd).acked; }

bool TcpAckedCountAvailable() {
  static const bool available = [] {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = TcpBytesAcked(fd) >= 0;
    close(fd);
    return ok;
  }();
  return available;
}

}  // namespace ts
