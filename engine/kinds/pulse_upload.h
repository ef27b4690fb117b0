// The upload side of the pulse test: once a second a pulse window of
// datagrams on the data socket, each `packetsize` bytes (at least 36):
//
//   EPacket_PulseStart (11)        offset 4 = window i (from 1), index 0
//   EPacket_ClientPulseData (13)   offset 4 = i, index = j (from 1), paced
//   EPacket_PulseEnd (14)          offset 4 = i, index 0
//
// with `length` = packetsize and filler 0x31 after the 32-byte header.
// Windows 1, 2, 3 and every i with i mod 5 = 1 are full-second pulses
// (upBandwidth / packetsize datagrams within one second); the others carry
// upPacketsPerWindow datagrams within windowUnits * 10 ms. After `time`
// seconds the sender sends EPacket_ClientFinish (9) and ends. That message
// keeps the device's layout: its 32-byte header (window i, index = the last
// j - 1, `length` 32) starts at offset 4, bytes 0-3 still hold the client id
// of the previous message.
#ifndef VARNO_ENGINE_KINDS_PULSE_UPLOAD_H_
#define VARNO_ENGINE_KINDS_PULSE_UPLOAD_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine/base/tsuc.h"
#include "engine/config/pulse_config.h"

namespace kinds {

// Smallest pulse datagram: the shifted finish header ends at byte 36.
constexpr size_t kMinPulseDatagram = 36;

struct PulsePlan {
  int64_t count = 0;     // data datagrams of the window
  int64_t windowUs = 0;  // the window ends early after this long
};

bool IsFullSecondPulse(uint32_t window);
PulsePlan PlanPulse(uint32_t window, const PulseSettings& settings, int32_t packetsize);

// Bytes of every upload pulse datagram: max(packetsize, 36).
size_t PulseDatagramSize(int32_t packetsize);

// Writes the header of a start, data or end message into `buffer` (which
// holds PulseDatagramSize bytes of filler).
void BuildPulseMessage(uint32_t client_id, uint32_t type, uint32_t window, uint32_t index,
                       int32_t packetsize, uint8_t* buffer);
// The finish in the device's shifted layout (see above).
void BuildShiftedFinish(uint32_t client_id, uint32_t window, uint32_t index, uint8_t* buffer);

struct PulseSenderJob {
  uint32_t clientId = 0;
  PulseSettings settings;
  int32_t packetsize = 0;
  int32_t timeSeconds = 0;
  ts::TSUCHandle udp = 0;
};

// Runs the sender until the test time has passed (then sends the finish)
// or `*stop` is set; sets `*stop` at its end. Logs "sendPro Create,
// socketIndex:%d\n" ... "sendPro Destroy".
void RunPulseSender(const PulseSenderJob& job, std::atomic<bool>* stop);

}  // namespace kinds

#endif  // VARNO_ENGINE_KINDS_PULSE_UPLOAD_H_
