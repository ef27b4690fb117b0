// Fuzz target for the server-packet handlers of the test kinds that read
// framed packets from the control connection (UDP upload, UDP download).
//
// Input: byte 0 picks the kind (bit 0: 0 upload, 1 download); then packets,
// each a flags byte, a 2-byte little-endian length L and L body bytes (cut
// to what is left). Flags bit 0 writes the test's client id into the
// packet's messageId (so that packets get past the id check, which a
// fuzzer could not guess), bit 1 sets the command to one the kind handles.
//
// Checked, whatever the packets: the handler accepts (0) or rejects (-1);
// packets shorter than the 40-byte header are rejected; the test raises at
// most one final event (103 or 104), and no callback of any kind comes
// after it. Every record passed on goes through the engine's conversion to
// a result line, as in the engine.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "engine/base/coding.h"
#include "engine/core/result_records.h"
#include "engine/core/results.h"
#include "engine/core/test_base.h"
#include "engine/core/test_params.h"
#include "engine/tests/udp_download.h"
#include "engine/tests/udp_upload.h"
#include "engine/tests/wire.h"
#include "platform/platform.h"

namespace {

void Check(bool condition) {
  if (!condition) abort();
}

struct Seen {
  int finals = 0;
  int progress = 0;
  bool afterFinal = false;
};
Seen g_seen;

// The engine's own conversion of every record the handler passes on into
// a result line, so that hostile records run through its arithmetic too.
void Print(int kind, const void* report) {
  char line[128];
  size_t n = engine::FormatResultLine(kind, report, line, sizeof(line));
  Check(n < sizeof(line));
}

void OnEvent(int, int code, void* data) {
  if (g_seen.finals > 0) g_seen.afterFinal = true;
  if (code == engine::kEventLastPacket || code == engine::kEventStopped) ++g_seen.finals;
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
  if (g_seen.finals > 0) g_seen.afterFinal = true;
  ++g_seen.progress;
  if (record.type == 0) {
    DownloadProgressReport r = engine::MakeDownloadProgress(record);
    Print(kResultDownloadProgress, &r);
  } else {
    UploadProgressReport r = engine::MakeUploadProgress(record);
    Print(kResultUploadProgress, &r);
  }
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
  // The id the test drew: the generator seeded with the current second,
  // drawn again within the same second (a second boundary in between only
  // makes the packets' ids wrong, which the target then also covers).
  const uint32_t client_id = wire::DrawClientId();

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
  test->Finish();
  test.reset();
  Check(g_seen.finals <= 1 && !g_seen.afterFinal);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform::SetHostLogToStderr(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  g_seen = Seen();
  if ((data[0] & 1) == 0) {
    const uint32_t commands[] = {wire::EPacket_ServerQos, wire::EPacket_ServerSummary};
    Drive<tests::UdpUploadTest>(1, data + 1, size - 1, commands, 2);
  } else {
    const uint32_t commands[] = {wire::EPacket_ServerStart, wire::EPacket_ServerFinish};
    Drive<tests::UdpDownloadTest>(0, data + 1, size - 1, commands, 2);
  }
  return 0;
}
