// The measuring core of the TCP download tests, single and multi-server:
// the list of data connections (whatever servers they go to), a timer
// thread that polls their received bytes once a second and reports a
// QosRecord, the final record after `durationSeconds` of measuring (the
// first second after Start is not measured), reconnects of all connections
// after 10 s, 20 s, 30 s, ... without data, the no-flow end after
// `noFlowSeconds` without data, and the stop messages of the engine's stop.
//
// The timing, accounting and both ends are the IntervalClock's; the meter
// reads the connections' received bytes for it and reconnects on silence.
//
// Threads: Open, Stop and stopped() may be called from any thread; the owner
// appends connections on its own thread while the clock's thread walks the
// list. mutex_ guards the list and the per-connection figures; TSTC calls
// are made on a copy of the list, outside the lock. The reports run on the
// clock's thread (progress, final, no-flow stop) or on the caller of Stop.
// The destructor joins the clock's thread, then stops and destroys every
// connection; the owner must outlive the meter's reports.
#ifndef VARNO_ENGINE_KINDS_TCP_DOWNLOAD_METER_H_
#define VARNO_ENGINE_KINDS_TCP_DOWNLOAD_METER_H_

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "engine/base/tstc.h"
#include "engine/kinds/interval_clock.h"
#include "engine/kinds/meter_reports.h"
#include "engine/records/params.h"
#include "engine/records/wire.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace kinds {

class DownloadMeter : private MeterSource {
 public:
  struct Settings {
    int32_t noFlowSeconds = 0;
    int32_t durationSeconds = 0;
    uint32_t recordType = 0;        // `type` of every record
    uint32_t recordPacketsize = 0;  // `packetsize` of every record
    size_t stopBufferSize = 81;     // bytes of the 0x31-filled buffer the stop message is built in
    // Logs "Speed[n]: " and "TSize[n]: " after every periodic record.
    bool logConnections = false;
  };

  // `stop_builder` builds the stop messages (only its client id matters).
  DownloadMeter(const Settings& settings, MeterReports reports,
                const wire::ClientMessageBuilder& stop_builder);
  ~DownloadMeter();
  DownloadMeter(const DownloadMeter&) = delete;
  DownloadMeter& operator=(const DownloadMeter&) = delete;

  // Sets the times to now and starts the timer thread. Once.
  void Start();
  // Creates a data connection to the server of `params` (the hello made by
  // `builder` as its first message), lists it with cleared counters and
  // asks its connect thread to connect. False ("InitTcpClient fail!") when
  // it cannot be created. The meter destroys its connections.
  bool Open(const engine::TestParams& params, const wire::ClientMessageBuilder& builder);
  // Unless ended already: EPacket_ClientStop on every connection, then the
  // stopped report with `reason`. Returns 1.
  int Stop(int reason);
  bool stopped() const { return clock_.ended(); }

 private:
  // The TSTC callback of download connections: logs "Close: %d\n" when a
  // receive thread ends.
  static void OnConnectionEvent(void* owner, ts::TSTCHandle connection, int event, const void* data,
                                int length);

  struct Connection {
    ts::TSTCHandle handle = 0;
    uint64_t lastPoll = 0;  // bytes since the last record
    uint64_t total = 0;     // bytes since the measurement start
  };

  // MeterSource: reads every connection's received bytes; the figures
  // and per-connection log of a record; the reconnects on silence.
  void Collect(IntervalClock& clock) override;
  void OnMeasureStart() override;
  void Complete(wire::QosRecord* record, bool final) override;
  bool OnIdle(int64_t now_ms, int64_t last_data_ms, int64_t idle_ms) override;

  void LogConnectionsLocked(int64_t interval_ms) REQUIRES(mutex_);
  void SendStopMessages();
  std::vector<ts::TSTCHandle> Handles();

  const Settings settings_;
  const MeterReports reports_;
  const wire::ClientMessageBuilder stop_builder_;

  ts::Mutex mutex_;
  std::vector<Connection> connections_ GUARDED_BY(mutex_);
  // Multiplier of the silence after which all connections reconnect; back
  // to 1 whenever data arrives.
  std::atomic<int32_t> reconnect_step_{1};

  IntervalClock clock_;  // last: its thread ends first
};

}  // namespace kinds

#endif  // VARNO_ENGINE_KINDS_TCP_DOWNLOAD_METER_H_
