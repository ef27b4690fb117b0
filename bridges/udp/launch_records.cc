/*
 * Turns the plain argument structs of the start methods into the fixed-layout records that the
 * launcher reads. Each builder zeroes its whole record first and then copies the fields over, so
 * what it does not set reads as zero. The multi-server builder also parses the servers text and
 * derives its count from the pairs found.
 */
#include "bridges/udp/launch_records.h"

#include <algorithm>
#include <cstring>

#include "bridges/udp/servers_text.h"

namespace bridge::udp {
namespace {

// Copies `text` into a fixed field of `capacity` bytes, cut to fit with its
// end mark.
void CopyText(char* field, size_t capacity, const std::string& text) {
  // One byte is kept for the terminator, so `capacity` must be at least 1; with 0 the subtraction
  // would wrap. A 40-character text in a 32-byte field keeps 31 characters.
  size_t n = std::min(text.size(), capacity - 1);
  memcpy(field, text.data(), n);
  field[n] = '\0';
}

}  // namespace

TestOptions BuildTestOptions(const SingleArgs& a) {
  TestOptions o;
  memset(&o, 0, sizeof(o));
  CopyText(o.server, sizeof(o.server), a.ip);
  o.port = a.port;
  o.protocal = a.protocal;
  o.bandwidth = static_cast<int64_t>(a.bandwidth);
  o.type = a.type;
  o.time = a.time;
  o.tcpwinsize = a.tcpwinsize;
  o.packetsize = a.packetsize;
  o.tcppacketsize = a.packetsize;
  o.nodataflowtimeout = a.nodataflowtimeout;
  o.mode = a.mode;
  o.threadcount = a.threadcount;
  o.buffersize = a.buffersize;
  o.reserved148 = a.bandwidth / 1000;
  return o;
}

PfmLaunchParams BuildPfmParams(const PulseArgs& a) {
  PfmLaunchParams p;
  memset(&p, 0, sizeof(p));
  CopyText(p.server, sizeof(p.server), a.ip);
  p.port = a.port;
  p.bandwidth = static_cast<int64_t>(a.bandwidth);
  p.time = a.time;
  p.nodataflowtimeout = a.time;
  p.direction = a.type;
  p.packetsize = a.packetsize;
  p.downsample = a.downsample;
  p.upsample = a.upsample;
  p.tcpwinsize = a.tcpwinsize;
  return p;
}

MultiLaunchParams BuildMultiParams(const MultiArgs& a) {
  MultiLaunchParams m;
  memset(&m, 0, sizeof(m));
  m.type = a.type;
  m.time = a.time;
  m.nodataflowtimeout = a.time;
  m.threadcount = a.threadcount;
  m.tcpwinsize = a.tcpwinsize;
  m.packetsize = a.packetsize;
  // A negative count becomes 0 before the cast, since -1 as size_t would be a huge limit.
  const size_t wanted = a.count > 0 ? static_cast<size_t>(a.count) : 0;
  std::vector<ServerPair> pairs =
      ServerPairs(a.servers, std::min<size_t>(wanted, kMaxMultiServers));
  for (size_t i = 0; i < pairs.size(); ++i) {
    CopyText(m.servers[i].address, sizeof(m.servers[i].address), pairs[i].host);
    m.servers[i].port = DecimalValue(pairs[i].port);
  }
  m.count = static_cast<uint32_t>(pairs.size());
  return m;
}

}  // namespace bridge::udp
