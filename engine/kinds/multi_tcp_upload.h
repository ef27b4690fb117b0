// MTCPUP: the TCP upload spread over up to ten servers. Each accepted entry
// gets its own `threadcount` senders (numbered 0, 1, 2, ... across all
// entries), each sending the hello with its own server's record and then
// data messages as fast as it can; one timer thread reports the combined
// figures once a second (kind-1 records, no packet counts, packetsize 0)
// and finally after the longest `time` of the entries. No successful send
// for the longest `nodataflowtimeout` ends the test with event 104 (reason
// 1); DoStop ends it with 104 and its reason.
//
// Every sender has its own per-connection slot: the slots are sized to the
// connections the accepted entries ask for (up to 10 x 255).
//
// Threads: the engine calls the operations from its main thread. The
// UploadMeter owns the timer and sender threads; destroying the test stops
// every connection (waking a sender blocked in a send) and joins them all
// before any of the test is freed.
#ifndef VARNO_ENGINE_KINDS_MULTI_TCP_UPLOAD_H_
#define VARNO_ENGINE_KINDS_MULTI_TCP_UPLOAD_H_

#include <memory>
#include <vector>

#include "engine/kinds/kind_base.h"
#include "engine/kinds/meter_reports.h"
#include "engine/kinds/multi_entries.h"
#include "engine/kinds/tcp_upload_meter.h"

namespace kinds {

class MultiTcpUploadTest : public MeteredTest<engine::MultiTestBase> {
 public:
  MultiTcpUploadTest() = default;
  ~MultiTcpUploadTest() override;

  // 1 with at least one upload entry accepted, else -1.
  int InitConfig(const std::vector<engine::TestParams>& records) override;
  // 0 when started; -1 ("tcpCount <= 0\n") without an accepted entry.
  int DoTest() override;
  int DoStop(int reason) override;

  // The accepted entries, for the checks.
  const MultiEntries& entries() const { return entries_; }

 private:
  MultiEntries entries_;
  uint32_t client_id_ = 0;
  std::unique_ptr<UploadMeter> meter_;  // set by a successful InitConfig
};

}  // namespace kinds

#endif  // VARNO_ENGINE_KINDS_MULTI_TCP_UPLOAD_H_
