/*
 * Measures several servers as one download by putting every connection on a single meter.
 * InitConfig filters the entries, makes a message builder for each and creates the meter; DoTest
 * then starts it and opens the connections.
 */
#include "engine/kinds/multi_tcp_download.h"

#include "engine/base/ts_clock.h"
#include "logging/ts_print.h"

namespace kinds {

MultiTcpDownloadTest::~MultiTcpDownloadTest() {
  // The meter reports through this test: it ends first.
  meter_.reset();
}

int MultiTcpDownloadTest::InitConfig(const std::vector<engine::TestParams>& records) {
  TSPrint("%s %s\n", "MTCPDOWN", "InitConfig");
  // Dropped before anything can be refused, so after a failed InitConfig DoTest returns -1 instead
  // of running an earlier configuration.
  meter_.reset();
  builders_.clear();
  entries_ = AcceptMultiEntries(records, 0);
  if (entries_.accepted.empty()) {
    TSPrint("Valid Config Count is 0\n");
    return -1;
  }
  const uint32_t client_id = wire::DrawClientId();
  TSPrint("m_ClientID: %d\n", static_cast<int>(client_id));
  // Same order as the accepted entries: DoTest pairs the two by index.
  for (const engine::TestParams& e : entries_.accepted)
    builders_.emplace_back(client_id, e.Encode(), e.packetsize);
  DownloadMeter::Settings settings;
  settings.noFlowSeconds = entries_.longestNoFlow;
  settings.durationSeconds = entries_.longestTime;
  settings.recordType = 0;
  settings.recordPacketsize = 0;  // the record belongs to no one server
  settings.logConnections = true;
  meter_ = std::make_unique<DownloadMeter>(settings, ReportsToCallbacks(), builders_.front());
  return 1;
}

int MultiTcpDownloadTest::DoTest() {
  TSPrint("%s %s\n", "MTCPDOWN", "DoTest");
  if (!meter_) return -1;
  // Raised before the meter starts, so it precedes the meter's reports.
  RaiseEvent(engine::kEventStarted, nullptr);
  meter_->Start();
  for (size_t i = 0; i < entries_.accepted.size(); ++i) {
    const engine::TestParams& e = entries_.accepted[i];
    TSPrint("ip:%s, port:%d\n", e.server, e.port);
    // Once the meter has stopped no more connections open, though the outer loop still logs the
    // remaining addresses.
    for (int j = 0; j < e.threadcount && !meter_->stopped(); ++j) {
      if (meter_->Open(e, builders_[i])) TSSleep(10);
    }
  }
  return 1;
}

int MultiTcpDownloadTest::DoStop(int reason) {
  TSPrint("%s %s\n", "MTCPDOWN", "DoStop");
  return meter_ ? meter_->Stop(reason) : 1;
}

int MultiTcpDownloadTest::Finish() {
  TSPrint("%s %s\n", "MTCPDOWN", "Uninit");
  return 0;
}

}  // namespace kinds
