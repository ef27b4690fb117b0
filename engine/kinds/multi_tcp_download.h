// MTCPDOWN: one combined download throughput from up to ten servers at
// once, each entry with its own record and number of connections. Every
// connection sends the hello with its own server's record and then only
// counts the raw stream; all connections feed one set of counters (a
// DownloadMeter), reported once a second as kind-0 records with packetsize
// 0, and finally after the longest `time` of the entries. No data for the
// longest `nodataflowtimeout` ends the test with event 104 (reason 1);
// DoStop sends EPacket_ClientStop on every connection and raises 104 with
// its reason.
//
// Threads: the engine calls the operations from its main thread; DoTest
// opens the connections there, 10 ms apart, while the meter's timer thread
// already polls the ones listed. The meter owns the timer thread and the
// connections and ends them when the test is destroyed.
#ifndef VARNO_ENGINE_KINDS_MULTI_TCP_DOWNLOAD_H_
#define VARNO_ENGINE_KINDS_MULTI_TCP_DOWNLOAD_H_

#include <memory>
#include <vector>

#include "engine/kinds/kind_base.h"
#include "engine/kinds/meter_reports.h"
#include "engine/kinds/multi_entries.h"
#include "engine/kinds/tcp_download_meter.h"
#include "engine/records/wire.h"

namespace kinds {

class MultiTcpDownloadTest : public MeteredTest<engine::MultiTestBase> {
 public:
  MultiTcpDownloadTest() = default;
  ~MultiTcpDownloadTest() override;

  // 1 with at least one download entry accepted, else -1.
  int InitConfig(const std::vector<engine::TestParams>& records) override;
  // 1 when started; -1 without an accepted entry.
  int DoTest() override;
  int DoStop(int reason) override;
  int Finish() override;

  // The accepted entries, for the checks.
  const MultiEntries& entries() const { return entries_; }

 private:
  MultiEntries entries_;
  std::vector<wire::ClientMessageBuilder> builders_;  // one per entry, one client id
  std::unique_ptr<DownloadMeter> meter_;              // set by a successful InitConfig
};

}  // namespace kinds

#endif  // VARNO_ENGINE_KINDS_MULTI_TCP_DOWNLOAD_H_
