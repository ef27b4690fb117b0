// What a UDP upload session measures from the client's data datagrams:
// bytes, datagrams, loss from gaps in `index` (numbered from 1, so the
// highest index seen is the number expected; at the end, the number of
// the client's last datagram, which its upload end carries, so that a
// loss at the very end counts too), and jitter from the clients' send
// timestamps: for consecutive datagrams (in arrival order)
// D = (arrival_j - send_j) - (arrival_i - send_i), and a block's jitter is
// the mean |D| over the datagrams of its span, the QosRecord's measure (the
// engine's UDP download reports the same), computed in microseconds and
// rounded to whole ms once. (The running estimate of RFC 3550,
// J += (|D| - J) / 16, remembers about 16 datagrams: through ±10 ms of
// link jitter at 900 datagrams/s its value wandered from 0.04 to 2.1 ms
// around the span's mean of 1.6, so a record carried the luck of its last
// few datagrams, not its span.)
// Delay is not measured (the client's clock is not the server's) and stays 0.
//
// Not thread safe: the owner serialises Add and Take.
#ifndef VARNO_TOOLS_SERVER_UPLOAD_ACCOUNT_H_
#define VARNO_TOOLS_SERVER_UPLOAD_ACCOUNT_H_

#include <cstdint>
#include <string>

#include "engine/records/qos_record.h"

namespace server {

class UploadAccount {
 public:
  // `start_ms` begins the total span; `type` and `packetsize` (from the
  // hello) go into every record.
  UploadAccount(int64_t start_ms, uint32_t type, uint32_t packetsize);

  void Add(uint32_t index, uint64_t length, int64_t send_us, int64_t arrival_us);
  // The record at `now_ms`: the interval since the previous Take (or the
  // start), the total since the start. Starts a new interval.
  wire::QosRecord Take(int64_t now_ms);
  // The summary at the client's upload end, received at `now_ms`: as Take,
  // but the spans end at the last data arrival. The upload end travels on
  // TCP behind the data; where the path drops (a full bottleneck queue), it
  // may wait for a retransmission, 200 ms or more, and that wait is no part
  // of the transfer. `last_index` is the number of the client's last data
  // datagram, the index of its upload end: the datagrams above the highest
  // one that arrived, up to it, are lost too. 0, or a number below the
  // highest seen, says nothing more than the datagrams did.
  wire::QosRecord TakeFinal(int64_t now_ms, uint32_t last_index = 0);

  uint64_t datagrams() const { return total_.received; }
  uint32_t firstIndex() const { return first_index_; }
  uint32_t highestIndex() const { return highest_; }

 private:
  struct Span {
    uint64_t bytes = 0;
    uint64_t received = 0;
    int64_t jitterSumUs = 0;  // of |D|, over jitterCount datagrams
    int64_t jitterCount = 0;
  };
  static wire::QosBlock Block(const Span& span, uint64_t expected, int64_t from_ms, int64_t to_ms);
  wire::QosRecord TakeUpTo(int64_t now_ms, uint32_t expected_top);

  const int64_t start_ms_;
  const uint32_t type_;
  const uint32_t packetsize_;
  int64_t mark_ms_;
  uint32_t highest_at_mark_ = 0;
  Span interval_;
  Span total_;
  bool any_ = false;
  uint32_t first_index_ = 0;
  uint32_t highest_ = 0;
  int64_t last_arrival_ms_ = 0;
  bool have_transit_ = false;
  int64_t last_transit_us_ = 0;
};

// "bytes=%llu ms=%u packets=%u lost=%u jitter=%d" for one block.
std::string FormatBlock(const wire::QosBlock& b);

}  // namespace server

#endif  // VARNO_TOOLS_SERVER_UPLOAD_ACCOUNT_H_
