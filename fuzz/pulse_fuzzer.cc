// Fuzz target for the pulse test's datagram analysis. Input: byte 0 and 1
// give the report units and the test time, then datagrams, each a flags
// byte, a 2-byte little-endian length L, a 2-byte gap in milliseconds to
// the previous datagram's arrival, and L bytes (cut to what is left).
// Flags bit 0 writes the analyser's client id into the datagram, bit 1 one
// of the pulse commands (11, 12, 14), so that datagrams reach the
// analysis beyond the id and command checks.
//
// Checked: no undefined behaviour on any sequence (windows, sequence
// numbers and send times are the server's, so anything goes); the first
// data datagram is announced once; every window record and snapshot keeps
// its lost datagrams within the datagrams it expected.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/base/coding.h"
#include "engine/kinds/pulse_analysis.h"
#include "engine/records/wire.h"
#include "platform/platform.h"

namespace {

constexpr uint32_t kClientId = 0x2468ace;

void Check(bool condition) {
  if (!condition) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform::SetHostLogToStderr(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  kinds::PulseAnalyzer::Config config;
  config.clientId = kClientId;
  config.packetsize = 1000;
  config.reportUnits = data[0] % 50;
  config.timeSeconds = data[1] % 10;
  kinds::PulseAnalyzer analyzer(config);
  int64_t now_us = 1700000000LL * 1000000;
  analyzer.Begin(static_cast<uint64_t>(now_us / 1000));
  const uint32_t commands[] = {wire::EPacket_PulseStart, wire::EPacket_PulseData,
                               wire::EPacket_PulseEnd};
  int firsts = 0;
  std::vector<uint8_t> datagram;
  size_t at = 2;
  while (size - at >= 5) {
    const uint8_t flags = data[at];
    size_t length = data[at + 1] | static_cast<size_t>(data[at + 2]) << 8;
    now_us += (data[at + 3] | data[at + 4] << 8) * 1000LL;
    at += 5;
    if (length > size - at) length = size - at;
    datagram.assign(data + at, data + at + length);
    at += length;
    if ((flags & 1) != 0 && datagram.size() >= 4) coding::PutU32(datagram.data(), kClientId);
    if ((flags & 2) != 0 && datagram.size() >= 36) {
      coding::PutU32(datagram.data() + 32, commands[(flags >> 2) % 3]);
    }
    const size_t head = std::min(datagram.size(), kinds::kPulseHeadBytes);
    kinds::PulseAnalyzer::Step step = analyzer.Analyse(datagram.empty() ? nullptr : datagram.data(),
                                                       head, datagram.size(), now_us);
    firsts += step.first ? 1 : 0;
    Check(firsts <= 1);
    if (step.first) Check(analyzer.seenData());
    if (step.report) Check(step.record.interval.lost <= step.record.interval.packets);
  }
  wire::QosRecord snapshot = analyzer.Snapshot();
  Check(snapshot.interval.lost <= snapshot.interval.packets);
  return 0;
}
