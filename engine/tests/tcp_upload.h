// TCPUP: upload throughput over `threadcount` parallel TCP connections. Each
// sender keeps its connection busy with framed EPacket_ClientData messages
// of `packetsize` bytes; a timer thread turns the test's own byte counters
// into a QosRecord once a second and, after `time` seconds of measuring
// (the first second after DoTest is not measured), raises event 103 with
// the final record. No successful send for `nodataflowtimeout` seconds ends
// the test with event 104 (reason 1) instead. Stalled connections are
// reconnected after 2 s, 4 s, 6 s, ... without a successful send.
//
// Threads: the engine calls the operations from its main thread. The test
// owns its timer and sender threads and joins them in its destructor; it
// stops every connection first, so a sender blocked in a send returns.
// m_mutex guards the counters, the times and the connection list; the slots
// are atomics written by their sender.
#ifndef VARNO_ENGINE_TESTS_TCP_UPLOAD_H_
#define VARNO_ENGINE_TESTS_TCP_UPLOAD_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/base/tstc.h"
#include "engine/core/test_base.h"
#include "engine/tests/wire.h"

namespace tests {

// Connections one test can run; a larger `threadcount` is capped to it.
constexpr int kMaxTcpConnections = 255;

class TcpUploadTest : public engine::TestBase {
 public:
  TcpUploadTest() = default;
  ~TcpUploadTest() override;

  int InitConfig(engine::TestParams params) override;
  int DoTest() override;

 private:
  struct Slot {
    std::atomic<int64_t> interval{0};
    std::atomic<int64_t> total{0};
  };

  void TimerThread();
  void SenderThread(int index);
  // Builds the record at `t` and starts a new interval; m_mutex held.
  wire::QosRecord BuildRecordLocked(int64_t t);
  void LogConnectionsLocked(int64_t interval_ms);
  void StopConnections();
  static void OnConnectionEvent(void* owner, ts::TSTCHandle connection, int event, const void* data,
                                int length) {}

  engine::TestParams m_params;
  bool m_initialised = false;
  int m_threadcount = 0;
  std::unique_ptr<wire::ClientMessageBuilder> m_builder;

  std::mutex m_mutex;
  int64_t m_startTime = 0;
  int64_t m_lastDataTime = 0;
  int64_t m_lastReportTime = 0;
  int64_t m_intervalBytes = 0;
  int64_t m_totalBytes = 0;
  int32_t m_sends = 0;
  bool m_dataSeen = false;
  int32_t m_stallFactor = 1;
  std::vector<ts::TSTCHandle> m_connections;

  std::atomic<bool> m_finished{false};
  bool m_finalReported = false;  // timer thread only
  Slot m_slots[kMaxTcpConnections];
  std::vector<std::thread> m_threads;  // main thread only
};

}  // namespace tests

#endif  // VARNO_ENGINE_TESTS_TCP_UPLOAD_H_
