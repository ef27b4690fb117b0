#include "tools/runner/socket_census.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>

#include "engine/base/ts_clock.h"

namespace runner {
namespace {

// Socket inodes held by the process `pid` (its /proc/PID/fd links).
void AddInodes(const std::string& pid, std::set<uint64_t>* out) {
  const std::string dir = "/proc/" + pid + "/fd";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  char target[64];
  while (dirent* e = readdir(d)) {
    const std::string link = dir + "/" + e->d_name;
    const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    if (strncmp(target, "socket:[", 8) == 0) out->insert(strtoull(target + 8, nullptr, 10));
  }
  closedir(d);
}

// This process's socket inodes and its children's.
std::set<uint64_t> OwnInodes() {
  std::set<uint64_t> inodes;
  AddInodes("self", &inodes);
  const pid_t self = getpid();
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return inodes;
  while (dirent* e = readdir(proc)) {
    if (atoi(e->d_name) <= 0) continue;
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    std::getline(stat, line);
    // "PID (NAME) STATE PPID ...": the name may hold spaces.
    const size_t close = line.rfind(')');
    if (close == std::string::npos || close + 4 >= line.size()) continue;
    if (atoi(line.c_str() + close + 4) == self) AddInodes(e->d_name, &inodes);
  }
  closedir(proc);
  return inodes;
}

struct Seen {
  uint32_t address;  // network order
  uint16_t port;     // host order
  uint64_t inode;
  uint64_t bytes;
};

// Every established IPv4 TCP socket on this machine with its byte counts;
// false when the kernel does not answer.
bool DumpEstablished(bool upload, std::vector<Seen>* out) {
  const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return false;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof(ask);
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.request.sdiag_family = AF_INET;
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = 1u << 1 /* TCP_ESTABLISHED */;
  ask.request.idiag_ext = 1u << (INET_DIAG_INFO - 1);
  if (send(fd, &ask, sizeof(ask), 0) != static_cast<ssize_t>(sizeof(ask))) {
    close(fd);
    return false;
  }
  std::vector<char> buffer(64 * 1024);
  bool done = false, ok = true;
  while (!done && ok) {
    const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) {
      ok = false;
      break;
    }
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, left);
         h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) {
        done = true;
        break;
      }
      if (h->nlmsg_type == NLMSG_ERROR) {
        ok = false;
        break;
      }
      const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      Seen seen{msg->id.idiag_dst[0], ntohs(msg->id.idiag_dport), msg->idiag_inode, 0};
      int attr_left = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(*msg)));
      for (auto* a = reinterpret_cast<const rtattr*>(msg + 1); RTA_OK(a, attr_left);
           a = RTA_NEXT(a, attr_left)) {
        if (a->rta_type != INET_DIAG_INFO) continue;
        tcp_info info{};
        memcpy(&info, RTA_DATA(a), std::min<size_t>(RTA_PAYLOAD(a), sizeof(info)));
        seen.bytes = upload ? info.tcpi_bytes_acked : info.tcpi_bytes_received;
      }
      out->push_back(seen);
    }
  }
  close(fd);
  return ok;
}

}  // namespace

SocketCensus::SocketCensus(const std::vector<Endpoint>& servers, bool upload)
    : servers_(servers),
      upload_(upload),
      most_per_server_(servers.size(), 0),
      last_moving_ms_(servers.size(), 0) {}

void SocketCensus::Sample() {
  std::vector<Seen> seen;
  if (!ok_ || !DumpEstablished(upload_, &seen)) {
    ok_ = false;
    return;
  }
  std::vector<uint32_t> addresses;
  for (const Endpoint& e : servers_) {
    in_addr a{};
    inet_pton(AF_INET, e.host.c_str(), &a);
    addresses.push_back(a.s_addr);
  }
  std::set<uint64_t> own;
  bool own_read = false;
  std::vector<int> moving(servers_.size(), 0);
  for (const Seen& s : seen) {
    size_t server = servers_.size();
    for (size_t i = 0; i < servers_.size(); ++i) {
      if (addresses[i] == s.address && servers_[i].port == s.port) {
        server = i;
        break;
      }
    }
    if (server == servers_.size()) continue;
    auto it = sockets_.find(s.inode);
    if (it == sockets_.end()) {
      if (!own_read) {
        own = OwnInodes();
        own_read = true;
      }
      if (own.count(s.inode) == 0) continue;
      // A connection first seen after the start counts from nothing: all it
      // moved lies in the measured time, give or take one look.
      Tracked t{server, started() ? 0 : s.bytes, s.bytes};
      if (started() && s.bytes > 0) ++moving[server];
      sockets_[s.inode] = t;
      continue;
    }
    if (started() && s.bytes > it->second.last) ++moving[server];
    it->second.last = s.bytes;
  }
  if (!started()) return;
  ++looks_;
  last_ms_ = getTimeMs();
  int total = 0;
  for (size_t i = 0; i < servers_.size(); ++i) {
    most_per_server_[i] = std::max(most_per_server_[i], moving[i]);
    if (moving[i] > 0) last_moving_ms_[i] = last_ms_;
    total += moving[i];
  }
  most_moving_ = std::max(most_moving_, total);
}

void SocketCensus::Start() {
  Sample();
  for (auto& s : sockets_) s.second.base = s.second.last;
  start_ms_ = last_ms_ = getTimeMs();
}

std::vector<ServerFigure> SocketCensus::Figures() const {
  std::vector<ServerFigure> out;
  const double seconds = static_cast<double>(last_ms_ - start_ms_) / 1000.0;
  for (size_t i = 0; i < servers_.size(); ++i) {
    bool repeated = false;
    for (size_t j = 0; j < i; ++j)
      repeated |= servers_[j].host == servers_[i].host && servers_[j].port == servers_[i].port;
    if (repeated) continue;
    ServerFigure f;
    f.server = servers_[i];
    f.connections = most_per_server_[i];
    for (const auto& s : sockets_)
      if (s.second.server == i) f.bytes += static_cast<int64_t>(s.second.last - s.second.base);
    f.mbps = seconds > 0 ? static_cast<double>(f.bytes) * 8.0 / seconds / 1e6 : 0;
    f.spanSec = seconds;
    f.movingSec =
        last_moving_ms_[i] > 0 ? static_cast<double>(last_moving_ms_[i] - start_ms_) / 1000.0 : 0;
    out.push_back(f);
  }
  return out;
}

}  // namespace runner
