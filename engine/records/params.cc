/*
 * Converts TestParams to and from its fixed byte layout and derives one from a TestOptions. Both
 * directions go field by field at the tp offsets, so struct padding never reaches the wire.
 * EncodeTo and Decode must cover the same fields, or a value would be lost in a round trip.
 */
#include "engine/records/params.h"

#include <cstring>

#include "engine/base/coding.h"

namespace engine {

using coding::GetI32;
using coding::GetI64;
using coding::PutI32;
using coding::PutI64;

// The caller provides at least kTestParamsSize bytes. The fields cover them without a gap, the
// last one ending at 149 + 8 = 157.
void TestParams::EncodeTo(uint8_t* out) const {
  memset(out, 0, kTestParamsSize);
  out[tp::kPulse] = pulse;
  memcpy(out + tp::kServer, server, sizeof(server));
  PutI32(out + tp::kPort, port);
  PutI32(out + tp::kPort2, port2);
  PutI32(out + tp::kNoDataFlowTimeout, nodataflowtimeout);
  PutI32(out + tp::kTime, time);
  PutI32(out + tp::kTime2, time2);
  PutI32(out + tp::kType, type);
  PutI32(out + tp::kPacketSize, packetsize);
  PutI32(out + tp::kReserved93, reserved93);
  PutI32(out + tp::kBufferSize, buffersize);
  PutI32(out + tp::kBufferSize2, buffersize2);
  PutI32(out + tp::kSendInterval, sendInterval);
  PutI32(out + tp::kPacketsPerWindow, packetsPerWindow);
  PutI32(out + tp::kReportUnits, reportUnits);
  PutI32(out + tp::kWindowUnits, windowUnits);
  PutI64(out + tp::kRate, rate);
  PutI32(out + tp::kMode, mode);
  PutI32(out + tp::kProtocal, protocal);
  PutI32(out + tp::kThreadCount, threadcount);
  PutI32(out + tp::kTcpWinSize, tcpwinsize);
  PutI32(out + tp::kReserved145, reserved145);
  memcpy(out + tp::kReserved149, reserved149, sizeof(reserved149));
}

std::array<uint8_t, kTestParamsSize> TestParams::Encode() const {
  std::array<uint8_t, kTestParamsSize> out;
  EncodeTo(out.data());
  return out;
}

bool TestParams::Decode(const uint8_t* in, size_t length, TestParams* p) {
  // Tested before the first write, so a rejected input leaves *p as it was. Bytes beyond the
  // record are ignored.
  if (in == nullptr || length < kTestParamsSize) return false;
  p->pulse = in[tp::kPulse];
  memcpy(p->server, in + tp::kServer, sizeof(p->server));
  // The input may fill all 64 bytes; the last one is given up so that server can be read as a C
  // string.
  p->server[sizeof(p->server) - 1] = '\0';
  p->port = GetI32(in + tp::kPort);
  p->port2 = GetI32(in + tp::kPort2);
  p->nodataflowtimeout = GetI32(in + tp::kNoDataFlowTimeout);
  p->time = GetI32(in + tp::kTime);
  p->time2 = GetI32(in + tp::kTime2);
  p->type = GetI32(in + tp::kType);
  p->packetsize = GetI32(in + tp::kPacketSize);
  p->reserved93 = GetI32(in + tp::kReserved93);
  p->buffersize = GetI32(in + tp::kBufferSize);
  p->buffersize2 = GetI32(in + tp::kBufferSize2);
  p->sendInterval = GetI32(in + tp::kSendInterval);
  p->packetsPerWindow = GetI32(in + tp::kPacketsPerWindow);
  p->reportUnits = GetI32(in + tp::kReportUnits);
  p->windowUnits = GetI32(in + tp::kWindowUnits);
  p->rate = GetI64(in + tp::kRate);
  p->mode = GetI32(in + tp::kMode);
  p->protocal = GetI32(in + tp::kProtocal);
  p->threadcount = GetI32(in + tp::kThreadCount);
  p->tcpwinsize = GetI32(in + tp::kTcpWinSize);
  p->reserved145 = GetI32(in + tp::kReserved145);
  memcpy(p->reserved149, in + tp::kReserved149, sizeof(p->reserved149));
  return true;
}

TestParams BuildTestParams(const TestOptions& o, bool single_driver) {
  TestParams p;
  p.pulse = (single_driver && o.mode == 3) ? 1 : 0;
  // The options' server field always holds a terminator within 32 bytes.
  size_t length = strnlen(o.server, sizeof(o.server) - 1);
  // At most 31 bytes go into 64 zeroed ones, so the terminator is already in place.
  memcpy(p.server, o.server, length);
  p.port = o.port;
  p.port2 = o.port;
  p.nodataflowtimeout = o.nodataflowtimeout;
  p.time = o.time;
  p.time2 = o.time;
  p.type = o.type;
  // Each protocol has its own size option, and zero or less selects the default. The rate turns
  // bits into bytes: a bandwidth of 8000000 gives 1000000, and -15 gives -1.
  if (o.protocal == 1) {
    p.packetsize = o.tcppacketsize > 0 ? o.tcppacketsize : 128000;
    p.rate = 0;
  } else {
    p.packetsize = o.packetsize > 0 ? o.packetsize : 1400;
    p.rate = o.bandwidth / 8;  // signed division, toward zero
  }
  // buffersize and buffersize2 are not set here; their 0 makes the tests use their own default.
  p.sendInterval = 1;
  p.packetsPerWindow = 150;
  p.mode = o.mode;
  p.protocal = o.protocal;
  p.threadcount = o.threadcount;
  // Kept to 32 bits: the KiB-to-bytes product wraps like the device build.
  p.tcpwinsize = static_cast<int32_t>(static_cast<uint32_t>(o.tcpwinsize) * 1024u);
  return p;
}

}  // namespace engine
