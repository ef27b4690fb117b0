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
// opens the connections there, 10 ms apart). The measuring runs in a
// DownloadMeter, which owns the timer thread and the connections.
#ifndef VARNO_ENGINE_KINDS_TCP_DOWNLOAD_H_
#define VARNO_ENGINE_KINDS_TCP_DOWNLOAD_H_

#include <atomic>
#include <cstdint>
#include <memory>

#include "engine/kinds/kind_base.h"
#include "engine/kinds/meter_reports.h"
#include "engine/kinds/tcp_download_meter.h"
#include "engine/records/wire.h"

namespace kinds {

class TcpDownloadTest : public MeteredTest<engine::TestBase> {
 public:
  TcpDownloadTest() = default;
  ~TcpDownloadTest() override;

  int InitConfig(engine::TestParams params) override;
  int DoTest() override;
  int Stop(int reason) override;

 private:
  engine::TestParams params_;
  std::unique_ptr<wire::ClientMessageBuilder> builder_;
  std::unique_ptr<DownloadMeter> meter_;  // set by a successful InitConfig
  int32_t threadcount_ = 0;
  std::atomic<bool> stopped_unconfigured_{false};
};

}  // namespace kinds

#endif  // VARNO_ENGINE_KINDS_TCP_DOWNLOAD_H_
