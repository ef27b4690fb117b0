/*
 * Spreads one upload test over the accepted entries: InitConfig filters the records and builds a
 * fresh meter, DoTest starts it and adds the senders, and DoStop passes it the stop reason. DoTest
 * needs a successful InitConfig first.
 */
#include "engine/kinds/multi_tcp_upload.h"

#include "engine/records/wire.h"
#include "logging/ts_print.h"

namespace kinds {

MultiTcpUploadTest::~MultiTcpUploadTest() {
  // The meter reports through this test: it ends first.
  meter_.reset();
}

int MultiTcpUploadTest::InitConfig(const std::vector<engine::TestParams>& records) {
  TSPrint("%s %s\n", "MTCPUP", "InitConfig");
  // Dropped before the records are checked, so a rejected configuration leaves no earlier meter
  // for DoTest or DoStop to use.
  meter_.reset();
  entries_ = AcceptMultiEntries(records, 1);
  if (entries_.accepted.empty()) {
    TSPrint("Valid Config Count is 0\n");
    return -1;
  }
  client_id_ = wire::DrawClientId();
  TSPrint("m_ClientID: %d\n", static_cast<int>(client_id_));
  UploadMeter::Settings settings;
  settings.noFlowSeconds = entries_.longestNoFlow;
  settings.durationSeconds = entries_.longestTime;
  settings.recordType = 1;
  settings.logSlots = -1;  // the listed connections
  settings.slotCount = entries_.connectionCount;
  meter_ = std::make_unique<UploadMeter>(settings, ReportsToCallbacks());
  return 1;
}

int MultiTcpUploadTest::DoTest() {
  TSPrint("%s %s\n", "MTCPUP", "DoTest");
  const int count = static_cast<int>(entries_.accepted.size());
  if (count <= 0 || !meter_) {
    TSPrint("tcpCount <= 0\n");
    return -1;
  }
  RaiseEvent(engine::kEventStarted, nullptr);
  meter_->Start();
  TSPrint("StartTcpUp start: %d\n", count);
  int number = 0;
  for (const engine::TestParams& e : entries_.accepted) {
    wire::ClientMessageBuilder builder(client_id_, e.Encode(), e.packetsize);
    // The number runs on across entries: thread counts 2 and 3 give senders 0-1 and 2-4, delayed 0
    // to 40 ms. The last argument keeps its low byte, so sender 256 passes 0.
    for (int j = 0; j < e.threadcount; ++j, ++number) {
      // 10 ms apart, waited in the sender so that DoTest returns at once.
      meter_->StartSender(number, e, builder, number * 10, static_cast<uint8_t>(number & 0xff));
    }
  }
  TSPrint("StartTcpUp end\n");
  return 0;
}

int MultiTcpUploadTest::DoStop(int reason) {
  TSPrint("%s %s\n", "MTCPUP", "DoStop");
  if (meter_) meter_->End(reason);
  return 1;
}

}  // namespace kinds
