// What a TCP receiver or sender could count at each instant: from the log
// of the direction towards the client, the bytes of the server's flows
// delivered in order (what a downloading client can read), or the bytes of
// the client's flows the server acknowledged (what an uploading client
// sees confirmed); from the log of the direction towards the server, the
// bytes of the client's flows that reached the server, each the first time
// it arrived, in order or not (what an uploading client's peer holds).
// After a loss the bytes that crossed the link wait out of order for the
// resend, so over a second with a loss the first two differ from the
// payload that left the link.
#ifndef VARNO_TOOLS_LINKEMU_TCP_DELIVERY_H_
#define VARNO_TOOLS_LINKEMU_TCP_DELIVERY_H_

#include <cstdint>
#include <vector>

#include "tools/linkemu/packet_log.h"

namespace linkemu {

enum class TcpCount { kInOrder, kAcknowledged, kFirstArrival };

// A step function of the log's time: the sum over every TCP flow from
// `serverPort` in `records` (passed packets, any order) of bytes delivered
// in order (kInOrder, relative to each flow's first packet, its SYN-ACK) or
// acknowledged (kAcknowledged, relative to the SYN-ACK's acknowledgement);
// or over every flow to `serverPort` of the bytes that first arrived
// (kFirstArrival, relative to each flow's first packet, its SYN).
class TcpDelivery {
 public:
  TcpDelivery(const std::vector<PacketRecord>& records, int serverPort, TcpCount what);
  // Bytes counted at `us` (the log's time), departures at `us` included.
  int64_t At(int64_t us) const;

 private:
  std::vector<int64_t> times_;   // ascending
  std::vector<int64_t> counts_;  // the sum right after times_[i]
};

}  // namespace linkemu

#endif  // VARNO_TOOLS_LINKEMU_TCP_DELIVERY_H_
