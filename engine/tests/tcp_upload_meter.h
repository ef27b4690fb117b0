// The sending and measuring core of the TCP upload tests, single and
// multi-server. Each sender opens its own data connection (the hello of its
// own server's record first) and keeps it busy with framed
// EPacket_ClientData messages, pausing 2 ms after every successful send; a
// timer thread turns the shared byte counters into a QosRecord once a
// second and, after `durationSeconds` of measuring (the first second after
// Start is not measured), reports the final record built at the last data
// time. No successful send for `noFlowSeconds` ends the run with the
// stopped report (reason 1); stalled connections are reconnected after
// 2 s, 4 s, 6 s, ... without a successful send.
//
// Per-connection slots are sized to the number of senders asked for, so
// every sender has its own, however many servers and connections there are.
//
// Threads: Start, StartSender and the destructor are called from the
// owner's thread; End from any thread. The meter owns the timer and sender
// threads and joins them in its destructor after stopping every listed
// connection, so a sender blocked in a send returns and nothing touches the
// meter afterwards. m_mutex guards the counters, the times and the
// connection list; the slots are atomics written by their own sender and
// read by the timer thread for logging only. The reports run on the timer
// thread or on the caller of End.
#ifndef VARNO_ENGINE_TESTS_TCP_UPLOAD_METER_H_
#define VARNO_ENGINE_TESTS_TCP_UPLOAD_METER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/base/tstc.h"
#include "engine/core/test_params.h"
#include "engine/tests/meter_reports.h"
#include "engine/tests/wire.h"

namespace tests {

class UploadMeter {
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

  void TimerThread();
  void SenderThread(int slot, engine::TestParams params, wire::ClientMessageBuilder builder,
                    int delay_ms, uint8_t reserved);
  // Builds the record at `t` and starts a new interval; m_mutex held.
  wire::QosRecord BuildRecordLocked(int64_t t);
  void LogConnectionsLocked(int64_t interval_ms);
  void StopConnections();
  static void OnConnectionEvent(void* owner, ts::TSTCHandle connection, int event, const void* data,
                                int length) {}

  const Settings m_settings;
  const MeterReports m_reports;

  std::mutex m_mutex;
  int64_t m_startTime = 0;
  int64_t m_lastDataTime = 0;
  int64_t m_lastReportTime = 0;
  int64_t m_intervalBytes = 0;
  int64_t m_totalBytes = 0;
  int32_t m_sends = 0;
  bool m_dataSeen = false;
  int32_t m_stallFactor = 1;
  std::vector<Listed> m_connections;

  std::atomic<bool> m_finished{false};
  bool m_finalReported = false;  // timer thread only
  std::unique_ptr<Slot[]> m_slots;
  std::vector<std::thread> m_threads;  // owner's thread only
};

}  // namespace tests

#endif  // VARNO_ENGINE_TESTS_TCP_UPLOAD_METER_H_
