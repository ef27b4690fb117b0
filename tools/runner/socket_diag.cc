/*
 * Asks the kernel over a netlink socket for the established IPv4 TCP sockets and turns each answer
 * into a TcpSocketState. DumpTcpStates sends one request and reads datagrams until the kernel
 * marks the end; ReadTcpStates filters that list down to one server's peers.
 */
#include "tools/runner/socket_diag.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace runner {
namespace {

// The fields of one socket's TCP_INFO attribute, as long as the kernel's
// record reaches them.
TcpSocketState StateOf(const inet_diag_msg& m, const rtattr* info_attr) {
  TcpSocketState s;
  s.peerAddress = m.id.idiag_dst[0];
  s.peerPort = ntohs(m.id.idiag_dport);
  s.localPort = ntohs(m.id.idiag_sport);
  s.inode = m.idiag_inode;
  if (info_attr == nullptr) return s;
  tcp_info info;
  memset(&info, 0, sizeof(info));
  // Kernels differ in how much of tcp_info they fill: a shorter record leaves the zeros set above,
  // a longer one is cut to this struct.
  const size_t length = std::min<size_t>(RTA_PAYLOAD(info_attr), sizeof(info));
  memcpy(&info, RTA_DATA(info_attr), length);
  s.rttUs = info.tcpi_rtt;
  s.rcvRttUs = info.tcpi_rcv_rtt;
  s.totalRetrans = info.tcpi_total_retrans;
  s.cwnd = info.tcpi_snd_cwnd;
  // tcpi_bytes_acked lies before tcpi_bytes_received, so reaching the end of the latter covers
  // both.
  if (length >= offsetof(tcp_info, tcpi_bytes_received) + sizeof(info.tcpi_bytes_received)) {
    s.bytesAcked = info.tcpi_bytes_acked;
    s.bytesReceived = info.tcpi_bytes_received;
  }
  if (length >= offsetof(tcp_info, tcpi_min_rtt) + sizeof(info.tcpi_min_rtt)) {
    // All bits set is the kernel's mark for no sample yet, reported here as 0.
    s.minRttUs = info.tcpi_min_rtt == ~0u ? 0 : info.tcpi_min_rtt;
  }
  return s;
}

}  // namespace

bool ReadTcpStates(const sockaddr_in& server, std::vector<TcpSocketState>* out) {
  std::vector<TcpSocketState> all;
  const bool ok = DumpTcpStates(&all);
  out->clear();
  for (const TcpSocketState& s : all) {
    if (s.peerAddress == server.sin_addr.s_addr && s.peerPort == ntohs(server.sin_port))
      out->push_back(s);
  }
  // After a failed dump `out` may still hold the matches read before the failure.
  return ok;
}

bool DumpTcpStates(std::vector<TcpSocketState>* out) {
  out->clear();
  const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return false;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message;
  memset(&message, 0, sizeof(message));
  message.header.nlmsg_len = sizeof(message);
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  // Extensions are asked for by bit, numbered from one, hence the minus one.
  message.request.idiag_ext = 1 << (INET_DIAG_INFO - 1);
  message.request.idiag_states = 1 << 1;  // TCP_ESTABLISHED
  bool ok = send(fd, &message, sizeof(message), 0) == static_cast<ssize_t>(sizeof(message));
  std::vector<char> buffer(32 * 1024);
  // A dump may span several datagrams, each with several messages, so only NLMSG_DONE ends it with
  // success. An error message, a failed recv or a failed send gives false.
  for (bool done = !ok; !done;) {
    const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) {
      ok = false;
      break;
    }
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, left);
         h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
        ok = h->nlmsg_type == NLMSG_DONE;
        done = true;
        break;
      }
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      const rtattr* info = nullptr;
      // What remains of the message after the fixed inet_diag_msg is its attribute list.
      int length = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(*m)));
      for (auto* a = reinterpret_cast<const rtattr*>(m + 1); RTA_OK(a, length);
           a = RTA_NEXT(a, length)) {
        if (a->rta_type == INET_DIAG_INFO) info = a;
      }
      out->push_back(StateOf(*m, info));
    }
  }
  close(fd);
  return ok;
}

}  // namespace runner
