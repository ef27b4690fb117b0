// Fuzz target for the server-packet handlers of the test kinds that read
// framed packets from the control connection (UDP upload, UDP download, the
// pulse test in a download direction).
//
// Input: byte 0 picks the kind (0 upload, 1 download, 2 pulse); then packets,
// each a flags byte, a 2-byte little-endian length L and L body bytes (cut
// to what is left). Flags bit 0 writes the test's client id into the
// packet's messageId (so that packets get past the id check, which a
// fuzzer could not guess), bit 1 sets the command to one the kind handles.
//
// Checked, whatever the packets: the handler accepts (0) or rejects (-1);
// packets shorter than the 40-byte header are rejected; the test raises at
// most one final event (its final record, a stop, the pulse test's own end
// or no-flow event); no packet leads to a callback after it (the engine's
// Finish call may raise its own event), and nothing at all comes once
// Finish has returned. Every record passed on goes through the engine's
// conversion to a result line, as in the engine.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "engine/base/coding.h"
#include "engine/core/results.h"
#include "engine/kinds/kind_base.h"
#include "engine/kinds/pulse_bandwidth.h"
#include "engine/kinds/udp_download.h"
#include "engine/kinds/udp_upload.h"
#include "engine/records/params.h"
#include "engine/records/result_records.h"
#include "engine/records/wire.h"
#include "platform/platform.h"

namespace {

void Check(bool condition) {
  if (!condition) abort();
}

struct Seen {
  int finals = 0;
  int progress = 0;
  bool finishing = false;   // inside Finish, which may raise its own event
  bool finished = false;    // Finish has returned
  bool afterFinal = false;  // a packet led to a callback after the final event
  bool afterFinish = false;
};
Seen g_seen;

void Note() {
  if (g_seen.finished) g_seen.afterFinish = true;
  if (g_seen.finals > 0 && !g_seen.finishing) g_seen.afterFinal = true;
}

// The engine's own conversion of every record the handler passes on into
// a result line, so that hostile records run through its arithmetic too.
void Print(int kind, const void* report) {
  char line[128];
  size_t n = engine::FormatResultLine(kind, report, line, sizeof(line));
  Check(n < sizeof(line));
}

// The events that end a test: its final record, a stop, and the pulse
// test's own end and no-flow events.
bool IsFinal(int code) {
  return code == engine::kEventLastPacket || code == engine::kEventStopped ||
         code == engine::kEventPulseFinished || code == engine::kEventPulseNoFlow;
}

void OnEvent(int, int code, void* data) {
  Note();
  if (IsFinal(code)) ++g_seen.finals;
  if (code == engine::kEventLastPacket) {
    wire::QosRecord record;
    wire::DecodeQosRecord(static_cast<const uint8_t*>(data), wire::kQosRecordSize, &record);
    if (record.type == 0) {
      DownloadFinalReport r = engine::MakeDownloadFinal(record);
      Print(kResultDownloadFinal, &r);
    } else {
      UploadFinalReport r = engine::MakeUploadFinal(record);
      Print(kResultUploadFinal, &r);
    }
  }
}

void OnProgress(int, wire::QosRecord record) {
  Note();
  ++g_seen.progress;
  if (record.type == 0) {
    DownloadProgressReport r = engine::MakeDownloadProgress(record);
    Print(kResultDownloadProgress, &r);
  } else {
    UploadProgressReport r = engine::MakeUploadProgress(record);
    Print(kResultUploadProgress, &r);
  }
}

// The id the test drew. The UDP tests do not tell it: the generator seeded
// with the current second is drawn again within the same second (a second
// boundary in between only makes the packets' ids wrong, which the target
// then also covers).
template <typename Test>
uint32_t ClientId(const Test&) {
  return wire::DrawClientId();
}
template <>
uint32_t ClientId(const kinds::PulseTest& test) {
  return test.clientId();
}

// Drives one kind: InitConfig only (no connection is made), then every
// packet through the handler the control connection's thread would call.
template <typename Test>
void Drive(int32_t type, const uint8_t* data, size_t size, const uint32_t* commands,
           size_t command_count) {
  auto test = std::make_unique<Test>();
  test->SetCallbacks(0, &OnEvent, &OnProgress, nullptr);
  engine::TestParams params;
  params.protocal = 0;
  params.type = type;
  params.time = 1;
  params.time2 = 1;
  params.packetsize = 1400;
  if (test->InitConfig(params) != 0) abort();
  const uint32_t client_id = ClientId(*test);

  std::vector<uint8_t> body;
  size_t at = 0;
  while (size - at >= 3) {
    const uint8_t flags = data[at];
    size_t length = data[at + 1] | static_cast<size_t>(data[at + 2]) << 8;
    at += 3;
    if (length > size - at) length = size - at;
    body.assign(data + at, data + at + length);
    at += length;
    if ((flags & 1) != 0 && body.size() >= 4) coding::PutU32(body.data(), client_id);
    if ((flags & 2) != 0 && body.size() >= 36) {
      coding::PutU32(body.data() + 32, commands[(flags >> 2) % command_count]);
    }
    const int rc = test->HandleControl(body.empty() ? nullptr : body.data(), body.size());
    Check(rc == 0 || rc == -1);
    if (body.size() < wire::kServerHeaderSize) Check(rc == -1);
    Check(g_seen.finals <= 1 && !g_seen.afterFinal);
  }
  g_seen.finishing = true;
  test->Finish();
  g_seen.finishing = false;
  g_seen.finished = true;
  test.reset();
  Check(g_seen.finals <= 1 && !g_seen.afterFinal && !g_seen.afterFinish);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform::SetHostLogToStderr(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  g_seen = Seen();
  switch (data[0] % 3) {
    case 0: {
      const uint32_t commands[] = {wire::EPacket_ServerQos, wire::EPacket_ServerSummary};
      Drive<kinds::UdpUploadTest>(1, data + 1, size - 1, commands, 2);
      break;
    }
    case 1: {
      const uint32_t commands[] = {wire::EPacket_ServerStart, wire::EPacket_ServerFinish};
      Drive<kinds::UdpDownloadTest>(0, data + 1, size - 1, commands, 2);
      break;
    }
    case 2: {
      // Download direction (type 0): the start command starts no sender.
      const uint32_t commands[] = {wire::EPacket_ServerStart, wire::EPacket_ServerQos,
                                   wire::EPacket_ServerFinish, wire::EPacket_ServerSummary};
      Drive<kinds::PulseTest>(0, data + 1, size - 1, commands, 4);
      break;
    }
  }
  return 0;
}
