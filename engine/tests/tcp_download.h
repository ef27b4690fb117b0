// TCP download: `threadcount` parallel TCP connections each send the hello
// and then receive the server's raw byte stream, which is only counted. A
// timer thread polls the connections' received bytes once a second, reports
// a QosRecord, and after `time` seconds of measuring (the first second is
// not measured) raises event 103 with the final record. Silent connections
// are reconnected after 10 s, 20 s, 30 s, ... without data; no data for
// `nodataflowtimeout` seconds ends the test with event 104 (reason 1). The
// engine's stop (slot 4) sends EPacket_ClientStop on every connection and
// raises event 104 with its reason.
//
// Threads: the engine calls the operations from its main thread (DoTest
// opens the connections there, 10 ms apart). The timer thread is joined by
// the destructor. m_mutex guards the counters, the times and the connection
// list; TSTC calls are made on a copy of the list, outside the lock.
#ifndef VARNO_ENGINE_TESTS_TCP_DOWNLOAD_H_
#define VARNO_ENGINE_TESTS_TCP_DOWNLOAD_H_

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

class TcpDownloadTest : public engine::TestBase {
 public:
  TcpDownloadTest() = default;
  ~TcpDownloadTest() override;

  int InitConfig(engine::TestParams params) override;
  int DoTest() override;
  int Stop(int reason) override;

 private:
  struct Connection {
    ts::TSTCHandle handle = 0;
    uint64_t lastPoll = 0;  // bytes of the last poll
    uint64_t total = 0;     // bytes since the measurement start
  };

  void TimerThread();
  // Reads every connection's received bytes and adds them up at `now`.
  void Poll(int64_t now);
  wire::QosRecord BuildRecordLocked(int64_t t);
  void SendStopMessages();
  std::vector<ts::TSTCHandle> Handles();
  static void OnConnectionEvent(void* owner, ts::TSTCHandle connection, int event, const void* data,
                                int length);

  engine::TestParams m_params;
  bool m_initialised = false;
  int32_t m_packetsize = 0;
  int32_t m_threadcount = 0;
  std::unique_ptr<wire::ClientMessageBuilder> m_builder;

  std::mutex m_mutex;
  uint64_t m_measureStart = 0;
  uint64_t m_lastReportTime = 0;
  uint64_t m_lastDataTime = 0;
  uint64_t m_intervalBytes = 0;
  uint64_t m_totalBytes = 0;
  int32_t m_reconnectStep = 1;
  std::vector<Connection> m_connections;

  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_summarySent{false};
  std::thread m_timer;  // main thread only
};

}  // namespace tests

#endif  // VARNO_ENGINE_TESTS_TCP_DOWNLOAD_H_
