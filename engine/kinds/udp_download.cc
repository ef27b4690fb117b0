/*
 * Runs a UDP download measurement from configuration to final record. InitConfig builds the packet
 * builder, the quality tracker and the clock; DoTest then opens the control connection and data
 * socket and sets the clock, response sender and socket going. From there data is pushed by the
 * socket's callback into tracker and clock, while the clock calls back to collect the remainder
 * and complete each record. Control commands end the response sender or the measurement.
 */
#include "engine/kinds/udp_download.h"

#include <algorithm>
#include <system_error>

#include "engine/base/ts_clock.h"
#include "engine/kinds/udp_common.h"
#include "logging/ts_print.h"

namespace kinds {
// Order matters: the clock and the response sender both use the data socket, so they end before it
// is closed. The sockets go before the members, because their callbacks hold this object's
// address.
UdpDownloadTest::~UdpDownloadTest() {
  stop_.store(true);
  if (clock_) clock_->Shutdown();
  if (responder_.joinable()) responder_.join();
  CloseControlConnection(&control_);
  CloseDataSocket(&udp_);
}

// On failure builder_, quality_ and clock_ stay null and DoTest refuses to run, which is why the
// destructor and stopped() test clock_ first.
int UdpDownloadTest::InitConfig(engine::TestParams params) {
  initialised_ = ConfigureUdpTest("UDPDOWN", 0, params, &params_);
  if (!initialised_) return -1;
  builder_ = std::make_unique<wire::ClientMessageBuilder>(wire::DrawClientId(), params_.Encode(),
                                                          params_.packetsize);
  // Shares the id drawn for the builder: datagrams bearing another id are ignored by the tracker.
  quality_ = std::make_unique<StreamQuality>(builder_->clientId());
  packetsize_ = params.packetsize;
  IntervalClock::Settings settings;
  settings.noFlowSeconds = params_.nodataflowtimeout;
  settings.durationSeconds = params_.time2;
  settings.waitForData = true;
  settings.noFlowLogsLastTime = true;
  clock_ = std::make_unique<IntervalClock>(settings, static_cast<MeterSource*>(this),
                                           ReportsToCallbacks());
  return 0;
}

// Returns 0 on every path; a connection that cannot be created is reported only through the event.
int UdpDownloadTest::DoTest() {
  TSPrint("UDPDOWN %s\n", "DoTest");
  if (!initialised_) {
    TSPrint("no init\n");
    return 0;
  }
  ts::TSTCHandle control = OpenControlConnection(params_, this, &OnControl, *builder_, 5, 5);
  if (control == 0) {
    RaiseEvent(engine::kEventNoConnection, nullptr);
    return 0;
  }
  control_.store(control);
  udp_.store(OpenDataSocket(params_, ts::kTSUCSend | ts::kTSUCReceive, this, &OnData,
                            DataDelivery::kCountsAndDatagrams));
  RaiseEvent(engine::kEventStarted, nullptr);
  clock_->Start();
  try {
    responder_ = std::thread(&UdpDownloadTest::ResponseThread, this);
  } catch (const std::system_error& e) {
    TSPrint("pthread_create fail[%d]\n", e.code().value());
  }
  // Started last, when the objects that OnData uses exist and the clock is running.
  ts::TSUCStart(udp_.load());
  return 0;
}

int UdpDownloadTest::Finish() {
  CloseControlConnection(&control_);
  // After the stop no delivery runs any more.
  CloseDataSocket(&udp_);
  return 0;
}

void UdpDownloadTest::ResponseThread() {
  // With time2 = 2 the sender gives up after about 2000 ms, even if no start command came.
  SendResponses(*builder_, udp_.load(), packetsize_, params_.time2,
                [this] { return stopped() || server_started_.load(); });
}

void UdpDownloadTest::OnData(void* owner, ts::TSUCHandle object, int event, const void* data,
                             int length) {
  auto* self = static_cast<UdpDownloadTest*>(owner);
  // Datagram events feed only the tracker and count events only the clock, so no byte is counted
  // twice.
  if (event == ts::kTSUCEventDatagram && length > 0) {
    const int64_t stamped = ts::TSUCDatagramReceiveUs();
    self->quality_->Add(static_cast<const uint8_t*>(data), static_cast<size_t>(length),
                        stamped > 0 ? stamped : getTimeUS());
    return;
  }
  if (event != ts::kTSUCEventCount || length <= 0) return;
  self->deliveries_.fetch_add(1);
  self->clock_->Count(
      static_cast<uint64_t>(length),
      static_cast<int64_t>(DeliveryDataTimeMs(data, static_cast<uint64_t>(getTimeMs()))));
}

void UdpDownloadTest::Collect(IntervalClock& clock) {
  // The deliveries lag the receives by up to one 100 ms window; what the
  // socket counted since its last delivery belongs to this record too. The
  // count reaches its last receive, which is no later than now (read after
  // the take: a take preempted for a while counts what arrived meanwhile).
  // Loss and jitter close here too, before the record's stamp is read.
  quality_->Take();
  int64_t bytes = 0, last_us = 0;
  if (ts::TSUCTakeCount(udp_.load(), &bytes, &last_us) != 0 || bytes <= 0) return;
  const uint64_t now_ms = static_cast<uint64_t>(getTimeMs());
  clock.Count(static_cast<uint64_t>(bytes),
              static_cast<int64_t>(DeliveryDataTimeMs(&last_us, now_ms)));
}

// Numbers seen earlier are left out of the loss: after 1 to 5, receiving 7 and 8 gives 3 expected
// and 1 lost.
void UdpDownloadTest::OnMeasureStart() { quality_->StartSpan(); }

void UdpDownloadTest::Complete(wire::QosRecord* record, bool final) {
  record->type = static_cast<uint32_t>(params_.type);
  if (quality_->stamped()) {
    quality_->Fill(record);
  } else {
    record->interval.packets = record->total.packets = deliveries_.load();
  }
  record->packetsize = static_cast<uint32_t>(packetsize_);
}

void UdpDownloadTest::OnControl(void* owner, ts::TSTCHandle connection, int event, const void* data,
                                int length) {
  // A negative length must stop here, since the cast to size_t would make it huge.
  if (event != ts::kTSTCEventData || length < 0) return;
  static_cast<UdpDownloadTest*>(owner)->HandleControl(static_cast<const uint8_t*>(data),
                                                      static_cast<size_t>(length));
}

int UdpDownloadTest::HandleControl(const uint8_t* body, size_t length) {
  if (!builder_) return -1;  // not configured
  wire::ServerPacketHeader h;
  // Passing stopped() makes packets fail once the test has ended, so a second finish command
  // returns -1.
  if (!wire::ValidateServerPacket(body, length, builder_->clientId(), stopped(), &h)) {
    return -1;
  }
  if (h.command == wire::EPacket_ServerStart) {
    TSPrint("EPacket_ServerStart\n");
    // Seen by the response sender at its next check, about 10 ms later at most.
    server_started_.store(true);
  } else if (h.command == wire::EPacket_ServerFinish) {
    clock_->Finish();
  } else {
    TSPrint("Unknow Tcp Cmd:%d\n", static_cast<int>(h.command));
  }
  return 0;
}

}  // namespace kinds
