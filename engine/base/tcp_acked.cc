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

int64_t TcpBytesAcked(int fd) {
  struct tcp_info info;
  memset(&info, 0, sizeof(info));
  socklen_t length = sizeof(info);
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return -1;
  // An older kernel fills a shorter record.
  if (length < offsetof(struct tcp_info, tcpi_bytes_acked) + sizeof(info.tcpi_bytes_acked)) {
    return -1;
  }
  return static_cast<int64_t>(info.tcpi_bytes_acked);
}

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
