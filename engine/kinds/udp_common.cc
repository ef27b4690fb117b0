#include "engine/kinds/udp_common.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "engine/base/ts_clock.h"
#include "engine/kinds/tcp_data_connection.h"
#include "logging/ts_print.h"

namespace kinds {

bool ConfigureUdpTest(const char* tag, int32_t type, const engine::TestParams& in,
                      engine::TestParams* out) {
  TSPrint("%s %s\n", tag, "InitConfig");
  // A rejected record returns before the copy, so `out` stays untouched.
  if (in.protocal != 0 || in.type != type) {
    TSPrint("Param's Error, protocal:%d, type:%d\n", in.protocal, in.type);
    return false;
  }
  *out = in;
  if (out->tcpwinsize <= 0) out->tcpwinsize = 0x200000;
  if (out->buffersize <= 0) out->buffersize = 0x100000;
  if (out->buffersize2 <= 0) out->buffersize2 = 0x100000;
  if (out->packetsize > 0 && out->rate > 0) {
    // Integer division: 12500000 / 1400 gives 8928 a second, hence 112 us. 999 / 1000 gives 0,
    // which must not reach the division below.
    int64_t pps = out->rate / out->packetsize;
    if (pps != 0) out->sendInterval = static_cast<int32_t>(1000000.0 / static_cast<double>(pps));
  }
  return true;
}

// Computes each due time from the number itself instead of adding up intervals, so truncation
// never accumulates: at 1250000 bytes/s and 1400-byte datagrams, number 1 is due at 1120 us and
// number 1000 at 1120000 us.
int64_t DatagramDueUs(const engine::TestParams& params, uint32_t seq) {
  // The condition under which ConfigureUdpTest computed the interval.
  if (params.packetsize > 0 && params.rate > 0 && params.rate / params.packetsize != 0) {
    // Double: seq × packetsize × 10^6 overflows 64 bits for large datagrams.
    return static_cast<int64_t>(static_cast<double>(seq) * params.packetsize * 1e6 /
                                static_cast<double>(params.rate));
  }
  // Widened before multiplying: number 3000000 at 2000 us is due at 6000000000 us, past 32 bits.
  return static_cast<int64_t>(seq) * params.sendInterval;
}

int64_t MonoUs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void PaceUntilUs(int64_t due_us, const std::atomic<bool>& stop, SleepOvershoot* overshoot) {
  // After a sleep, a wait shorter than this is spun: a second sleep would
  // end late.
  constexpr int64_t kSpinUs = 20;
  // A wait shorter than what the sleeps lately overshot their time by, and
  // than about what one sleep costs the core (arming the timer, its
  // interrupt, the switches: 6 us of CPU a sleep measured on a virtual
  // machine, whatever its length), is spun from the start: the spin costs
  // less and ends sooner. Longer waits are slept: spinning them for every
  // datagram would keep the core busy at high rates.
  constexpr int64_t kShortSpinUs = 6;
  constexpr int64_t kSliceUs = 100000;
  bool slept = false;
  for (int64_t left = due_us - MonoUs(); left > 0 && !stop.load(); left = due_us - MonoUs()) {
    if (slept && left <= kSpinUs) continue;
    if (!slept && overshoot != nullptr &&
        left < std::min(kShortSpinUs, overshoot->sixteenths_us / 16)) {
      continue;
    }
    const int64_t until = left > kSliceUs ? due_us - left + kSliceUs : due_us;
    timespec ts = {static_cast<time_t>(until / 1000000), static_cast<long>(until % 1000000) * 1000};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
    slept = true;
    if (overshoot != nullptr) {
      // A running mean over about the last 16 sleeps, in 1/16 us.
      const int64_t late = std::max<int64_t>(0, MonoUs() - until);
      overshoot->sixteenths_us += late - overshoot->sixteenths_us / 16;
    }
  }
}

uint64_t DeliveryDataTimeMs(const void* last_receive, uint64_t now_ms) {
  if (last_receive == nullptr) return now_ms;
  int64_t us;
  // Copied because a void pointer promises no alignment for an int64.
  std::memcpy(&us, last_receive, sizeof(us));
  if (us <= 0) return now_ms;
  return std::min(now_ms, static_cast<uint64_t>(us / 1000));
}

ts::TSTCHandle OpenControlConnection(const engine::TestParams& params, void* owner,
                                     ts::TSTCCallback callback,
                                     const wire::ClientMessageBuilder& builder,
                                     int32_t receive_limit, int32_t send_limit) {
  ts::TSTCConnectParams p = TcpDataConnectionParams(params, owner, callback);
  // These assignments override the data connection's settings, so they must follow the call that
  // fills `p`.
  p.receiveLimit = receive_limit;
  p.sendLimit = send_limit;
  p.receiveFraming = ts::kTSTCFramed;
  p.quiet = 0;
  ts::TSTCHandle handle = ts::TSTCInit(&p);
  if (handle == 0) {
    TSPrint("TSTCInit failure\n");
    return 0;
  }
  auto hello = BuildHello(builder);
  // Stored before connecting, so that the hello is ready when the connection comes up.
  ts::TSTCSetFirstMessage(handle, hello.data(), static_cast<int>(hello.size()));
  if (ts::TSConnServer(handle, nullptr) != 0) TSPrint("TSTCConnect failure\n");
  return handle;
}

void CloseControlConnection(std::atomic<ts::TSTCHandle>* handle) {
  // The exchange hands the handle to one caller only; a second close finds 0 and returns.
  ts::TSTCHandle h = handle->exchange(0);
  if (h == 0) return;
  TSPrint("UninitTcpClient: %d\n", h);
  ts::TSTCStop(h);
  ts::TSTCDestroy(h);
}

ts::TSUCHandle OpenDataSocket(const engine::TestParams& params, int32_t roles, void* owner,
                              ts::TSUCCallback callback, DataDelivery delivery) {
  ts::TSUCParams p;
  p.owner = owner;
  p.callback = callback;
  p.roles = roles;
  snprintf(p.interfaceName, sizeof(p.interfaceName), "%s", "eth0");
  // The precision also bounds how much of params.server is read, leaving room for the terminator.
  snprintf(p.serverAddress, sizeof(p.serverAddress), "%.*s",
           static_cast<int>(sizeof(p.serverAddress) - 1), params.server);
  p.destinationPort = params.port;
  p.localPort = params.port2;
  p.sendBuffer = kUdpSocketBuffer;
  p.receiveBuffer = kUdpSocketBuffer;
  // kCounts gives 0 and 0 for these two fields, kDatagrams 1 and 1, kCountsAndDatagrams 0 and 1.
  p.noCount = delivery == DataDelivery::kDatagrams ? 1 : 0;
  p.perDatagram = delivery == DataDelivery::kCounts ? 0 : 1;
  // What other sources send to the port is not the server's stream.
  p.onlyFromServer = 1;
  ts::TSUCHandle handle = ts::TSUCInit(&p);
  if (handle == 0) {
    TSPrint("InitBC failure");
  } else {
    TSPrint("InitBC Success: %d", params.port);
  }
  return handle;
}

void CloseDataSocket(std::atomic<ts::TSUCHandle>* handle) {
  ts::TSUCHandle h = handle->exchange(0);
  if (h == 0) return;
  ts::TSUCStop(h);
  ts::TSUCDestroy(h);
}

void SendResponses(const wire::ClientMessageBuilder& builder, ts::TSUCHandle udp,
                   int32_t packetsize, int32_t time_s, const std::function<bool()>& done) {
  TSPrint("sendResponsePro Create\n");
  const int64_t start = getTimeMs();
  // A negative packetsize is clamped before the cast, which would turn it into a huge size.
  std::vector<uint8_t> buffer(
      std::max<size_t>(static_cast<size_t>(std::max(packetsize, 0)), wire::kHelloSize),
      wire::kFiller);
  const int64_t limit = static_cast<int64_t>(std::max(time_s, 0)) * 1000;
  uint32_t seq = 1;
  while (!done()) {
    int64_t now = getTimeMs();
    builder.Build(seq, wire::EPacket_ClientResponse, buffer.data());
    // The 32-byte header and 40 filler bytes.
    ts::TSUCSend(udp, buffer.data(), static_cast<int>(wire::kResponseDatagramSize));
    ++seq;
    // Checked after the send, so even a limit of 0 lets one datagram out unless done() already
    // holds.
    if (now - start >= limit) break;
    TSSleep(10);
  }
  TSPrint("sendResponsePro Destroy\n");
}

}  // namespace kinds
