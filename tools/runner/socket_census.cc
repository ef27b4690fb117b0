/*
 * Tracks, by socket inode, the connections to the given servers and turns the kernel's running
 * byte counters into per-server figures. Each look dumps the established sockets, keeps those
 * whose peer is a listed server, and takes in a new one only if this process or a direct child
 * holds it. Looks before Start only move the counters along; Start makes their latest values the
 * base, and later looks also record how many connections moved. Figures then reports the bytes
 * above each base.
 */
#include "tools/runner/socket_census.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>

#include "engine/base/ts_clock.h"
#include "tools/runner/socket_diag.h"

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
    // readlink adds no terminator, so a byte of the buffer is kept back for it.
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
    // The last ')' ends the name even if the name holds one itself. In "812 (my app) S 640 ..."
    // the parent's PID starts four characters after it, past the space, the state letter and
    // another space.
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

// Every established IPv4 TCP socket of the namespace with its byte counts;
// false when the kernel does not answer.
bool DumpEstablished(bool upload, std::vector<Seen>* out) {
  std::vector<TcpSocketState> states;
  if (!DumpTcpStates(&states)) return false;
  for (const TcpSocketState& t : states) {
    out->push_back(
        Seen{t.peerAddress, t.peerPort, t.inode, upload ? t.bytesAcked : t.bytesReceived});
  }
  return true;
}

}  // namespace

SocketCensus::SocketCensus(const std::vector<Endpoint>& servers, bool upload)
    : servers_(servers),
      upload_(upload),
      most_per_server_(servers.size(), 0),
      last_moving_ms_(servers.size(), 0) {}

void SocketCensus::Sample() {
  std::vector<Seen> seen;
  // One failed dump ends the census for good: ok_ stays false and later calls return here.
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
  // Walking /proc is costly next to the dump, so it is done at most once a look, and only when an
  // untracked socket to a listed server turns up.
  bool own_read = false;
  std::vector<int> moving(servers_.size(), 0);
  for (const Seen& s : seen) {
    size_t server = servers_.size();
    for (size_t i = 0; i < servers_.size(); ++i) {
      if (addresses[i] == s.address && servers_[i].port == s.port) {
        server = i;
        // The first match wins, so a server listed twice gathers everything under its first index,
        // which Figures relies on.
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
    // Moving means the counter grew since the previous look; an idle connection stays tracked but
    // is not counted.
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
  // This look runs while started() is still false, so it refreshes `last` without counting
  // movement; setting start_ms_ first would count warm-up traffic.
  Sample();
  for (auto& s : sockets_) s.second.base = s.second.last;
  start_ms_ = last_ms_ = getTimeMs();
}

std::vector<ServerFigure> SocketCensus::Figures() const {
  std::vector<ServerFigure> out;
  // The span ends at the last successful look, where the byte counts were taken, not at the time
  // of this call. For example, 6,250,000 bytes over 5 s give 10 Mbit/s.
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
