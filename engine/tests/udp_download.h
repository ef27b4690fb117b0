// UDPDOWN: download throughput over UDP. The client sends the hello on the
// control connection, then EPacket_ClientResponse datagrams every 10 ms from
// its data socket (bound to the second port) until the server's
// EPacket_ServerStart, so that the server learns its address. The server's
// data datagrams are only counted: the data socket reports the bytes about
// every 100 ms. A timer thread starts measuring on its first tick at least a
// second after DoTest once data has arrived, reports a QosRecord once a
// second, and ends the test after `time` seconds of measuring (event 103
// with the final record, which ends at the last data delivery), on the
// server's EPacket_ServerFinish (likewise), or after `nodataflowtimeout`
// seconds without data (event 104 with reason 1, no final record).
//
// Threads: the engine calls the operations from its main thread. The test
// owns its response sender and timer threads and joins them in its
// destructor. The control handler runs on the control connection's receive
// thread, the delivery handler on the data socket's report thread; m_mutex
// guards the counters and times, the flags are atomics. No lock is held
// while calling into TSTC or TSUC or raising an event.
#ifndef VARNO_ENGINE_TESTS_UDP_DOWNLOAD_H_
#define VARNO_ENGINE_TESTS_UDP_DOWNLOAD_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "engine/base/tstc.h"
#include "engine/base/tsuc.h"
#include "engine/core/test_base.h"
#include "engine/tests/wire.h"

namespace tests {

class UdpDownloadTest : public engine::TestBase {
 public:
  UdpDownloadTest() = default;
  ~UdpDownloadTest() override;

  int InitConfig(engine::TestParams params) override;
  int DoTest() override;
  int Finish() override;

  // The control handler: 0 when the server packet was accepted or
  // ignored, -1 when rejected. Public for the tests of bad input.
  int HandleControl(const uint8_t* body, size_t length);

 private:
  static void OnControl(void* owner, ts::TSTCHandle connection, int event, const void* data,
                        int length);
  static void OnData(void* owner, ts::TSUCHandle object, int event, const void* data, int length);
  void ResponseThread();
  void TimerThread();
  // Builds the record at `t` and starts a new interval; m_mutex held.
  wire::QosRecord BuildRecordLocked(uint64_t t);
  // The end with the final record; once only (with the no-flow end).
  void ReportFinal();

  engine::TestParams m_params;
  bool m_initialised = false;
  int32_t m_packetsize = 0;
  std::unique_ptr<wire::ClientMessageBuilder> m_builder;

  std::atomic<ts::TSTCHandle> m_control{0};
  std::atomic<ts::TSUCHandle> m_udp{0};

  std::mutex m_mutex;
  uint64_t m_measureStart = 0;    // ms
  uint64_t m_lastReportTime = 0;  // ms
  uint64_t m_lastDataTime = 0;    // ms, never moves back
  uint64_t m_intervalBytes = 0;
  uint64_t m_totalBytes = 0;
  uint32_t m_deliveries = 0;  // data deliveries (100 ms windows), not datagrams

  std::atomic<bool> m_dataSeen{false};
  std::atomic<bool> m_serverStarted{false};
  std::atomic<bool> m_stop{false};
  // The end was reported (event 103 or 104): set once.
  std::atomic<bool> m_summarySent{false};
  std::thread m_responder;  // main thread only
  std::thread m_timer;      // main thread only
};

}  // namespace tests

#endif  // VARNO_ENGINE_TESTS_UDP_DOWNLOAD_H_
