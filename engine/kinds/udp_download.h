// UDPDOWN: download throughput over UDP. The client sends the hello on the
// control connection, then EPacket_ClientResponse datagrams every 10 ms from
// its data socket (bound to the second port) until the server's
// EPacket_ServerStart, so that the server learns its address. The data
// socket counts the server's datagrams and reports the bytes about every
// 100 ms, and the measuring clock takes what it counted since at every
// record, so each record covers the data up to the instant it is stamped
// with. The socket also hands over every datagram, whose server header
// (sequence number and send time) gives the records' loss, datagrams
// expected and jitter (StreamQuality); a stream without such headers keeps
// the data deliveries as its packet count and no loss or jitter. The clock starts measuring on its
// first tick at least a second after DoTest once data has arrived, reports a QosRecord once a
// second, and ends the test after `time` seconds of measuring (event 103 with the final record,
// which ends at the last receive), on the server's EPacket_ServerFinish (likewise), or after
// `nodataflowtimeout` seconds without data (event 104 with reason 1, no final record). Only
// datagrams from the server's address count.
//
// Threads: the engine calls the operations from its main thread. The test
// owns its response sender and the clock (its timer thread) and joins them
// in its destructor. The control handler runs on the control connection's
// receive thread, the delivery handler on the data socket's report thread;
// the clock guards the counters and times, the flags are atomics. No lock
// is held while calling into TSTC or TSUC or raising an event.
#ifndef VARNO_ENGINE_KINDS_UDP_DOWNLOAD_H_
#define VARNO_ENGINE_KINDS_UDP_DOWNLOAD_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "engine/base/tstc.h"
#include "engine/base/tsuc.h"
#include "engine/kinds/interval_clock.h"
#include "engine/kinds/kind_base.h"
#include "engine/kinds/meter_reports.h"
#include "engine/kinds/udp_stream_quality.h"
#include "engine/records/wire.h"

namespace kinds {

class UdpDownloadTest : public MeteredTest<engine::TestBase>, private MeterSource {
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
  bool stopped() const { return stop_.load() || (clock_ && clock_->ended()); }
  // MeterSource: takes the data socket's count; the record's own fields.
  void Collect(IntervalClock& clock) override;
  void OnMeasureStart() override;
  void Complete(wire::QosRecord* record, bool final) override;

  engine::TestParams params_;
  bool initialised_ = false;
  int32_t packetsize_ = 0;
  std::unique_ptr<wire::ClientMessageBuilder> builder_;
  std::unique_ptr<StreamQuality> quality_;  // made by InitConfig

  std::atomic<ts::TSTCHandle> control_{0};
  std::atomic<ts::TSUCHandle> udp_{0};

  std::atomic<uint32_t> deliveries_{0};  // data deliveries (100 ms windows), not datagrams
  std::atomic<bool> server_started_{false};
  std::atomic<bool> stop_{false};         // the destructor: threads end
  std::thread responder_;                 // main thread only
  std::unique_ptr<IntervalClock> clock_;  // made by InitConfig
};

}  // namespace kinds

#endif  // VARNO_ENGINE_KINDS_UDP_DOWNLOAD_H_
