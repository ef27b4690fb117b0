// One direction of the running link: reads packets from one TUN device,
// settles each through its DelayLine, and writes the passed ones to the
// other device when their time comes, logging every packet. Run() is the
// body of one thread that owns everything here but the atomics; the
// caller joins that thread before reading stats() or freeing the Pump.
#ifndef VARNO_TOOLS_LINKEMU_PUMP_H_
#define VARNO_TOOLS_LINKEMU_PUMP_H_

#include <atomic>
#include <cstdint>
#include <queue>
#include <string>
#include <vector>

#include "engine/base/wake_event.h"
#include "tools/linkemu/delay_line.h"
#include "tools/linkemu/packet_log.h"

namespace linkemu {

// Nanoseconds on the monotonic clock.
int64_t MonotonicNs();

struct PumpStats {
  int64_t offered = 0, passed = 0, lost = 0, queueDrops = 0, unsent = 0;
  int64_t bytesPassed = 0;
  int64_t latenessSumNs = 0, latenessMaxNs = 0;
};

struct PumpShared {
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  std::atomic<int64_t> scheduleEpochNs{0};  // since originNs
  int64_t originNs = 0;                     // the logs' time 0
  ts::WakeEvent wake;                       // notified to stop
};

class Pump {
 public:
  Pump(int inFd, int outFd, const DirectionParams& params, uint64_t seed, PacketLog* log,
       PumpShared* shared)
      : in_(inFd), out_(outFd), line_(params, seed), log_(log), shared_(shared) {}

  // `realtime`: ask for SCHED_FIFO (see realtime() for the outcome).
  void Run(bool realtime);
  const PumpStats& stats() const { return stats_; }
  const std::string& error() const { return error_; }
  bool realtime() const { return realtime_; }

 private:
  struct Pending {
    int64_t plannedNs;
    uint64_t order;
    size_t slot;
    PacketRecord record;
    bool operator>(const Pending& o) const {
      return plannedNs != o.plannedNs ? plannedNs > o.plannedNs : order > o.order;
    }
  };

  bool ReadSome();
  void SendDue();
  size_t TakeSlot();

  int in_, out_;
  DelayLine line_;
  PacketLog* log_;
  PumpShared* shared_;
  PumpStats stats_;
  std::string error_;
  bool realtime_ = false;
  std::priority_queue<Pending, std::vector<Pending>, std::greater<Pending>> queue_;
  std::vector<std::vector<uint8_t>> slots_;
  std::vector<size_t> free_slots_;
  uint64_t order_ = 0;
};

}  // namespace linkemu

#endif  // VARNO_TOOLS_LINKEMU_PUMP_H_
