#include "engine/kinds/udp_upload.h"

#include <sys/prctl.h>

#include <algorithm>
#include <cstring>
#include <system_error>
#include <vector>

#include "engine/base/ts_clock.h"
#include "engine/kinds/udp_common.h"
#include "logging/ts_print.h"

namespace kinds {

// Finish may have run already; the joinable check in StopSender lets the second pass skip the
// join. Destroying sender_ while still joinable would terminate the process.
UdpUploadTest::~UdpUploadTest() { Finish(); }

int UdpUploadTest::InitConfig(engine::TestParams params) {
  initialised_ = ConfigureUdpTest("UDPUP", 1, params, &params_);
  if (!initialised_) return -1;
  // Must be clear before DoTest: a sender that finds it set skips its loop and sends only the
  // upload end.
  send_stop_.store(false);
  finished_.store(false);
  builder_ = std::make_unique<wire::ClientMessageBuilder>(wire::DrawClientId(), params_.Encode(),
                                                          params_.packetsize);
  packetsize_ = params.packetsize;
  return 0;
}

// Returns 0 on failure too: a missing configuration is only logged, a failed control connection is
// reported as kEventNoConnection.
int UdpUploadTest::DoTest() {
  TSPrint("UDPUP %s\n", "DoTest");
  if (!initialised_) {
    TSPrint("no init\n");
    return 0;
  }
  ts::TSTCHandle control = OpenControlConnection(params_, this, &OnControl, *builder_, 1, 1);
  if (control == 0) {
    RaiseEvent(engine::kEventNoConnection, nullptr);
    return 0;
  }
  control_.store(control);
  udp_.store(OpenDataSocket(params_, ts::kTSUCSend, this, nullptr));
  RaiseEvent(engine::kEventStarted, nullptr);
  try {
    sender_ = std::thread(&UdpUploadTest::SenderThread, this);
  } catch (const std::system_error& e) {
    // sender_ stays non-joinable here, so StopSender has nothing to join.
    TSPrint("pthread_create fail[%d]\n", e.code().value());
  }
  return 0;
}

// Blocks until the sender has sent its upload end. It must not be called on the sender thread,
// which would then wait for itself.
void UdpUploadTest::StopSender() {
  send_stop_.store(true);
  if (sender_.joinable()) sender_.join();
}

int UdpUploadTest::Finish() {
  // The sender ends first: it may still send the upload end on the control
  // connection, and it uses the data socket.
  StopSender();
  CloseControlConnection(&control_);
  CloseDataSocket(&udp_);
  return 0;
}

void UdpUploadTest::SenderThread() {
  // Sleeps end when asked, not up to 50 us later (the default timer
  // slack): at 1 Gbit/s a datagram is due every 11.2 us.
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  const int64_t start = getTimeUS();
  const int64_t start_mono = MonoUs();
  TSPrint("sendPro Create, socketIndex:%d\n", 0);
  const size_t packet = static_cast<size_t>(std::max(packetsize_, 0));
  const size_t slot = std::max(packet, wire::kClientHeaderSize);
  // Datagrams that are already due when the sender gets to them (it ran
  // late, or the schedule is faster than one send) leave in one call, up
  // to this many; each one still carries its own index.
  constexpr size_t kBatchBytes = 64 * 1024;
  const uint32_t batch_max =
      static_cast<uint32_t>(std::max<size_t>(1, std::min<size_t>(32, kBatchBytes / slot)));
  std::vector<uint8_t> buffer(slot * batch_max, wire::kFiller);
  // 64-bit: a 32-bit product overflows after about 35 minutes of test.
  const int64_t limit = static_cast<int64_t>(params_.time2) * 1000000;
  const ts::TSUCHandle udp = udp_.load();
  uint32_t seq = 1;
  SleepOvershoot overshoot;
  while (!send_stop_.load()) {
    const int64_t now = getTimeUS();
    PaceUntilUs(start_mono + DatagramDueUs(params_, seq), send_stop_, &overshoot);
    // The last datagram of the test goes alone, as does every one that is
    // not yet followed by another due one.
    const bool last = now - start >= limit;
    const int64_t elapsed = MonoUs() - start_mono;
    uint32_t count = 1;
    while (!last && count < batch_max && DatagramDueUs(params_, seq + count) <= elapsed) ++count;
    size_t n = 0;
    for (uint32_t i = 0; i < count; ++i)
      n = builder_->Build(seq + i, wire::EPacket_ClientData, buffer.data() + i * slot);
    if (count == 1) {
      ts::TSUCSend(udp, buffer.data(), static_cast<int>(n));
    } else {
      ts::TSUCSendBatch(udp, buffer.data(), static_cast<int>(slot), static_cast<int>(n),
                        static_cast<int>(count));
    }
    if (last) break;
    // A pause of 1 us after every tenth datagram; when the next one is not
    // due yet, the wait for it is that pause.
    const uint32_t first = seq;
    seq += count;
    if ((seq - 1) / 10 != (first - 1) / 10 &&
        DatagramDueUs(params_, seq) <= MonoUs() - start_mono) {
      TSSleepUs(1);
    }
  }
  uint8_t end[wire::kHelloSize];
  size_t n = builder_->Build(seq, wire::EPacket_ClientUploadEnd, end);
  ts::TSTCSend(control_.load(), end, static_cast<int>(n));
  send_stop_.store(true);
  TSPrint("sendPro Destroy");
}

void UdpUploadTest::OnControl(void* owner, ts::TSTCHandle connection, int event, const void* data,
                              int length) {
  // A negative length would turn into a huge size_t in the cast below.
  if (event != ts::kTSTCEventData || length < 0) return;
  static_cast<UdpUploadTest*>(owner)->HandleControl(static_cast<const uint8_t*>(data),
                                                    static_cast<size_t>(length));
}

int UdpUploadTest::HandleControl(const uint8_t* body, size_t length) {
  if (!builder_) return -1;  // not configured
  wire::ServerPacketHeader h;
  // Checked before the payload is touched, because both branches read kQosRecordSize bytes from it
  // without looking at length again.
  if (!wire::ValidateServerPacket(body, length, builder_->clientId(), finished_.load(), &h) ||
      !wire::RecordFits(h, length)) {
    return -1;
  }
  const uint8_t* payload = body + wire::kServerHeaderSize;
  if (h.command == wire::EPacket_ServerQos) {
    TSPrint("EPacket_ServerQos\n");
    wire::QosRecord record;
    wire::DecodeQosRecord(payload, wire::kQosRecordSize, &record);
    ReportProgress(record);
  } else if (h.command == wire::EPacket_ServerSummary) {
    TSPrint("EPacket_ServerSummary\n");
    // Only asks the sender to end; the join is left to StopSender, so this receive thread does not
    // wait for it.
    send_stop_.store(true);
    finished_.store(true);
    // The callback takes a mutable pointer, so it gets a copy, valid only until RaiseEvent
    // returns.
    uint8_t summary[wire::kQosRecordSize];
    memcpy(summary, payload, sizeof(summary));
    RaiseEvent(engine::kEventLastPacket, summary);
  }
  return 0;
}

}  // namespace kinds
