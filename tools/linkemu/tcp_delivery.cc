/*
 * Builds a step function of TCP bytes over time, summed across flows, from the logged packets. The
 * constructor keeps passed TCP records of the one direction that `what` needs and groups them by
 * client port. FlowSteps() turns each group into cumulative counts; their differences are then
 * sorted and summed into times_ and counts_, which At() searches.
 */
#include "tools/linkemu/tcp_delivery.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <utility>

namespace linkemu {
namespace {

// Offset of `seq` from `base` in sequence space (flows here move far less
// than 2 GiB).
int64_t Offset(uint32_t seq, uint32_t base) { return static_cast<int32_t>(seq - base); }

// One flow's count as it grows: (departure, count) at each increase.
std::vector<std::pair<int64_t, int64_t>> FlowSteps(std::vector<const PacketRecord*> packets,
                                                   TcpCount what) {
  // The log is already in settling order, so a stable sort keeps that order for equal departures.
  // The earliest packet becomes the base of all offsets; `packets` must not be empty.
  std::stable_sort(
      packets.begin(), packets.end(),
      [](const PacketRecord* a, const PacketRecord* b) { return a->departureUs < b->departureUs; });
  std::vector<std::pair<int64_t, int64_t>> steps;
  const PacketRecord& first = *packets.front();  // the SYN-ACK
  int64_t count = 0;
  if (what == TcpCount::kAcknowledged) {
    for (const PacketRecord* p : packets) {
      const int64_t n = Offset(p->ack, first.ack);
      // Only a new highest acknowledgement adds a step; duplicate and older ones are skipped.
      if (n > count) steps.emplace_back(p->departureUs, count = n);
    }
    return steps;
  }
  if (what == TcpCount::kFirstArrival) {
    std::map<int64_t, int64_t> covered;  // start -> end, disjoint
    int64_t count = 0;
    for (const PacketRecord* p : packets) {
      if (p->payload <= 0) continue;
      int64_t start = Offset(p->seq, first.seq);
      int64_t end = start + p->payload;
      int64_t fresh = end - start;
      // Merge with every range it touches, taking their overlap off.
      auto it = covered.upper_bound(start);
      // Ranges are disjoint, so only the one just before can reach `start`. With 1-101 and 201-301
      // covered, a packet 51-251 has 200 - 50 - 50 = 100 fresh bytes and leaves the single range
      // 1-301.
      if (it != covered.begin() && std::prev(it)->second >= start) --it;
      while (it != covered.end() && it->first <= end) {
        fresh -= std::max<int64_t>(0, std::min(end, it->second) - std::max(start, it->first));
        start = std::min(start, it->first);
        end = std::max(end, it->second);
        it = covered.erase(it);
      }
      covered[start] = end;
      if (fresh > 0) steps.emplace_back(p->departureUs, count += fresh);
    }
    return steps;
  }
  int64_t edge = 1;                 // the next byte in order; the SYN takes one
  std::map<int64_t, int64_t> held;  // out of order: start -> end
  for (const PacketRecord* p : packets) {
    if (p->payload <= 0) continue;
    const int64_t start = Offset(p->seq, first.seq);
    const int64_t end = start + p->payload;
    if (end <= edge) continue;
    // A gap precedes this data, so it waits; of two packets with the same start, the longer end is
    // kept.
    if (start > edge) {
      int64_t& e = held[start];
      e = std::max(e, end);
      continue;
    }
    edge = end;
    // Filling a gap releases what waited behind it: with 101-201 held, the arrival of 1-101 moves
    // the edge to 201, and all 200 bytes count at this packet's departure.
    while (!held.empty() && held.begin()->first <= edge) {
      edge = std::max(edge, held.begin()->second);
      held.erase(held.begin());
    }
    steps.emplace_back(p->departureUs, edge - 1);
  }
  return steps;
}

}  // namespace

TcpDelivery::TcpDelivery(const std::vector<PacketRecord>& records, int serverPort, TcpCount what) {
  std::map<int, std::vector<const PacketRecord*>> flows;  // by client port
  for (const PacketRecord& r : records) {
    if (r.fate != 'P' || r.proto != 6) continue;
    // First arrivals are read from data sent to the server; the other counts come from packets the
    // server sends.
    if (what == TcpCount::kFirstArrival) {
      if (r.dport == serverPort) flows[r.sport].push_back(&r);
    } else if (r.sport == serverPort) {
      flows[r.dport].push_back(&r);
    }
  }
  // Every flow's increases, merged into one running sum.
  std::vector<std::pair<int64_t, int64_t>> deltas;
  for (auto& flow : flows) {
    int64_t last = 0;
    for (const auto& step : FlowSteps(flow.second, what)) {
      // Stores the increase, not the total, so that flows can be added together in time order.
      deltas.emplace_back(step.first, step.second - last);
      last = step.second;
    }
  }
  std::sort(deltas.begin(), deltas.end());
  int64_t sum = 0;
  for (const auto& d : deltas) {
    sum += d.second;
    // Increases at the same microsecond share one entry holding the final sum, which keeps times_
    // strictly increasing.
    if (!times_.empty() && times_.back() == d.first) {
      counts_.back() = sum;
    } else {
      times_.push_back(d.first);
      counts_.push_back(sum);
    }
  }
}

int64_t TcpDelivery::At(int64_t us) const {
  // The entry before the first later time, so an increase at exactly `us` is included. With counts
  // 150 at 5 and 350 at 9, At(7) is 150 and At(4) is 0.
  const auto it = std::upper_bound(times_.begin(), times_.end(), us);
  return it == times_.begin() ? 0 : counts_[static_cast<size_t>(it - times_.begin()) - 1];
}

}  // namespace linkemu
