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
// acknowledged (TCP_INFO), those, read from every connection at each
// record; bytes in the socket buffers, or sent to a peer that reads nothing
// or resets, never count. Elsewhere the bytes of the successful sends.
//
// Per-connection slots are sized to the number of senders asked for, so
// every sender has its own, however many servers and connections there are.
//
// Threads: Start, StartSender and the destructor are called from the
// owner's thread; End from any thread. The meter owns the clock's and the
// sender threads and joins them in its destructor after stopping every
// listed connection, so a sender blocked in a send returns and nothing
// touches the meter afterwards. mutex_ guards the connection list; the
// slots and the send count are atomics. The reports run on the clock's
// thread or on the caller of End.
#ifndef VARNO_ENGINE_KINDS_TCP_UPLOAD_METER_H_
#define VARNO_ENGINE_KINDS_TCP_UPLOAD_METER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/base/tstc.h"
#include "engine/kinds/interval_clock.h"
#include "engine/kinds/meter_reports.h"
#include "engine/records/params.h"
#include "engine/records/wire.h"

namespace tests {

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

  void SenderThread(int slot, engine::TestParams params, wire::ClientMessageBuilder builder,
                    int delay_ms, uint8_t reserved);
  // MeterSource: the acknowledged bytes of every connection; the figures
  // and per-connection log of a record; the reconnects of a stall; waking
  // the senders at the end.
  void Collect(IntervalClock& clock) override;
  void OnMeasureStart() override;
  void Complete(wire::QosRecord* record, bool final) override;
  bool OnIdle(int64_t now_ms, int64_t last_data_ms, int64_t idle_ms) override;
  void OnClockEnd() override { StopConnections(); }

  void LogConnections(int64_t interval_ms);
  void StopConnections();
  static void OnConnectionEvent(void* owner, ts::TSTCHandle connection, int event, const void* data,
                                int length) {}

  const Settings settings_;
  const MeterReports reports_;

  // Counts what the peer acknowledged (else what was sent).
  const bool count_acked_;
  std::mutex mutex_;
  std::vector<Listed> connections_;
  std::atomic<int32_t> sends_{0};  // successful sends since the start, never reset
  // Multiplier of the stall threshold; back to 1 after every successful send.
  std::atomic<int32_t> stall_factor_{1};
  std::unique_ptr<Slot[]> slots_;
  std::vector<std::thread> threads_;  // owner's thread only
  IntervalClock clock_;               // last: its thread ends first
};

}  // namespace tests

#endif  // VARNO_ENGINE_KINDS_TCP_UPLOAD_METER_H_
