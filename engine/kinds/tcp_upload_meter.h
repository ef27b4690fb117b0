// The sending and measuring core of the TCP upload tests, single and
// multi-server. Each sender opens its own data connection (the hello of its
// own server's record first) and keeps it busy with framed
// EPacket_ClientData messages, pausing 2 ms after every successful send; a
// timer thread (an IntervalClock) turns the byte counts into a QosRecord
// once a second and, after `durationSeconds` of measuring (the first second
// after Start is not measured), reports the final record built at the last
// data time. No successful send for `noFlowSeconds` ends the run with the
// stopped report (reason 1); stalled connections are reconnected after
// 2 s, 4 s, 6 s, ... without a successful send.
//
// What counts as uploaded: where the kernel reports the bytes the peer
// acknowledged (TCP_INFO), what the peer holds: the bytes acknowledged,
// plus the segments it acknowledged selectively past a hole that a loss
// left (they arrived; only their order is waiting). Bytes in the socket
// buffers, or sent to a peer that reads nothing or resets, never count.
// Elsewhere the bytes of the successful sends.
//
// When it counts: an acknowledgement reaches the sender half a round trip
// after the peer got the data (the return path; taken as half the
// connection's smallest round trip, which holds no queue). Every tick the
// meter samples each connection's count into a HeldHistory; a record placed
// at T counts what each connection's peer held at T, read from its history
// at T plus its own return trip. Records are so placed the longest return
// trip of all connections before the collection (the clock's lag), so every
// connection, whatever its server, has been heard from by then, and the
// lines add up to the final, which counts what the peers held at its own
// stamp.
//
// Per-connection slots are sized to the number of senders asked for, so
// every sender has its own, however many servers and connections there are.
//
// Threads: Start, StartSender and the destructor are called from the
// owner's thread; End from any thread. The meter owns the clock's and the
// sender threads and joins them in its destructor after stopping every
// listed connection, so a sender blocked in a send returns and nothing
// touches the meter afterwards. mutex_ guards the connection list,
// track_mutex_ the histories; the slots and the send count are atomics. The reports run on the
// clock's thread or on the caller of End.
#ifndef VARNO_ENGINE_KINDS_TCP_UPLOAD_METER_H_
#define VARNO_ENGINE_KINDS_TCP_UPLOAD_METER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "engine/base/tstc.h"
#include "engine/kinds/held_history.h"
#include "engine/kinds/interval_clock.h"
#include "engine/kinds/meter_reports.h"
#include "engine/records/params.h"
#include "engine/records/wire.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace kinds {

class UploadMeter : private MeterSource {
 public:
  struct Settings {
    int32_t noFlowSeconds = 0;
    int32_t durationSeconds = 0;
    uint32_t recordType = 1;
    // Single-server records carry the send count in both `packets` fields
    // and the packet size; multi-server records leave them 0.
    bool recordSends = false;
    uint32_t recordPacketsize = 0;
    // "Speed[n]"/"TSize[n]" log lines: n >= 0 lists slots 0 .. n-1; -1
    // lists every connection in the list with its slot number.
    int logSlots = -1;
    int slotCount = 0;  // senders that will be started
  };

  UploadMeter(const Settings& settings, MeterReports reports);
  ~UploadMeter();
  UploadMeter(const UploadMeter&) = delete;
  UploadMeter& operator=(const UploadMeter&) = delete;

  // Sets the times to now and starts the timer thread. Once, before the
  // senders.
  void Start();
  // Starts the sender of slot `slot` (below slotCount) to the server of
  // `params`, `delay_ms` from now; `builder` makes its hello and data
  // header; `reserved` goes into the connection parameters.
  void StartSender(int slot, const engine::TestParams& params,
                   const wire::ClientMessageBuilder& builder, int delay_ms, uint8_t reserved);
  // Unless ended already: ends the run and reports stopped with `reason`.
  void End(int reason);

 private:
  struct Slot {
    std::atomic<int64_t> interval{0};
    std::atomic<int64_t> total{0};
  };
  struct Listed {
    ts::TSTCHandle handle;
    int slot;
  };
  // One listed connection's count, in the order of connections_.
  struct Tracked {
    HeldHistory history;
    int64_t returnMs = 0;  // half its smallest round trip
    int64_t taken = 0;     // the count already handed to the clock
  };

  void SenderThread(int slot, engine::TestParams params, wire::ClientMessageBuilder builder,
                    int delay_ms, uint8_t reserved);
  // MeterSource: the acknowledged bytes of every connection; the figures
  // and per-connection log of a record; the reconnects of a stall; waking
  // the senders at the end.
  void Collect(IntervalClock& clock) override;
  void OnTick(int64_t now_ms) override;
  int64_t CountLagMs() override { return lag_ms_.load(); }
  void OnMeasureStart() override;
  void Complete(wire::QosRecord* record, bool final) override;
  bool OnIdle(int64_t now_ms, int64_t last_data_ms, int64_t idle_ms) override;
  void OnClockEnd() override { StopConnections(); }

  void LogConnections(int64_t interval_ms);
  void StopConnections();
  std::vector<Listed> ListedConnections();
  // Reads every listed connection's count into its history at `now_ms`;
  // the connections it read.
  std::vector<Listed> Sample(int64_t now_ms);
  static void OnConnectionEvent(void* owner, ts::TSTCHandle connection, int event, const void* data,
                                int length) {}

  const Settings settings_;
  const MeterReports reports_;

  // Counts what the peer acknowledged (else what was sent).
  const bool count_acked_;
  ts::Mutex mutex_;
  std::vector<Listed> connections_ GUARDED_BY(mutex_);
  std::atomic<int32_t> sends_{0};  // successful sends since the start, never reset
  // Multiplier of the stall threshold; back to 1 after every successful send.
  std::atomic<int32_t> stall_factor_{1};
  std::unique_ptr<Slot[]> slots_;
  // Guards tracked_; never held with mutex_ nor while a connection is read.
  ts::Mutex track_mutex_;
  std::vector<Tracked> tracked_ GUARDED_BY(track_mutex_);
  std::atomic<int64_t> lag_ms_{0};    // the longest return trip
  std::vector<std::thread> threads_;  // owner's thread only
  IntervalClock clock_;               // last: its thread ends first
};

}  // namespace kinds

#endif  // VARNO_ENGINE_KINDS_TCP_UPLOAD_METER_H_
