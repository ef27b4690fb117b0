// TCPUP: upload throughput over `threadcount` parallel TCP connections. Each
// sender keeps its connection busy with framed EPacket_ClientData messages
// of `packetsize` bytes; a timer thread turns the test's own byte counters
// into a QosRecord once a second and, after `time` seconds of measuring
// (the first second after DoTest is not measured), raises event 103 with
// the final record. No successful send for `nodataflowtimeout` seconds ends
// the test with event 104 (reason 1) instead. Stalled connections are
// reconnected after 2 s, 4 s, 6 s, ... without a successful send.
//
// Threads: the engine calls the operations from its main thread. The
// sending and measuring run in an UploadMeter, which owns the timer and
// sender threads and joins them when the test is destroyed.
#ifndef VARNO_ENGINE_KINDS_TCP_UPLOAD_H_
#define VARNO_ENGINE_KINDS_TCP_UPLOAD_H_

#include <memory>

#include "engine/kinds/kind_base.h"
#include "engine/kinds/meter_reports.h"
#include "engine/kinds/tcp_upload_meter.h"
#include "engine/records/wire.h"

namespace kinds {

// Connections one test can run; a larger `threadcount` is capped to it.
constexpr int kMaxTcpConnections = 255;

class TcpUploadTest : public MeteredTest<engine::TestBase> {
 public:
  TcpUploadTest() = default;
  ~TcpUploadTest() override;

  int InitConfig(engine::TestParams params) override;
  int DoTest() override;

 private:
  engine::TestParams params_;
  int threadcount_ = 0;
  std::unique_ptr<wire::ClientMessageBuilder> builder_;
  std::unique_ptr<UploadMeter> meter_;  // set by a successful InitConfig
};

}  // namespace kinds

#endif  // VARNO_ENGINE_KINDS_TCP_UPLOAD_H_
