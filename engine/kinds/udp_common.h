// What the UDP upload and UDP download tests share: the configuration step
// (defaults and send interval), the TCP control connection that carries the
// hello and the server's commands, and the TSUC data socket.
#ifndef VARNO_ENGINE_KINDS_UDP_COMMON_H_
#define VARNO_ENGINE_KINDS_UDP_COMMON_H_

#include <atomic>
#include <cstdint>
#include <functional>

#include "engine/base/tstc.h"
#include "engine/base/tsuc.h"
#include "engine/records/params.h"
#include "engine/records/wire.h"

namespace kinds {

// Socket buffers of the UDP data socket, bytes.
constexpr int32_t kUdpSocketBuffer = 0x500000;

// Logs "<tag> InitConfig", checks protocal 0 and `type` ("Param's Error,
// protocal:%d, type:%d\n" and false otherwise), copies `in` to `out` and
// applies the defaults: tcpwinsize 2097152, both buffer sizes 1048576, and
// the send interval in microseconds, 1000000 / (rate / packetsize)
// truncated, when that packet rate is not 0 (else the interval stays).
bool ConfigureUdpTest(const char* tag, int32_t type, const engine::TestParams& in,
                      engine::TestParams* out);

// When datagram `seq` (numbered from 1) is due, in microseconds after the
// sender's start, for `params` as ConfigureUdpTest left them. With a packet
// rate the schedule follows the requested rate itself, seq × packetsize
// bytes at `rate` bytes per second: the whole-microsecond interval that the
// hello carries is truncated, and pacing by it would send up to 1.8 % too
// fast at 1 Gbit/s with 1400-byte datagrams (11 us for 11.2 us). Without
// one, `seq` × the interval.
int64_t DatagramDueUs(const engine::TestParams& params, uint32_t seq);

// The monotonic clock in microseconds: what the senders pace by, so that a
// change of the wall clock neither stalls nor hurries a stream.
int64_t MonoUs();

// What one sender's sleeps lately ended after their time by (PaceUntilUs
// keeps it), in 1/16 us.
struct SleepOvershoot {
  int64_t sixteenths_us = 0;
};

// Waits until MonoUs() reaches `due_us` or `stop` is set: sleeps to that
// absolute time (in slices of at most 100 ms, so that a stop is seen); what
// is left after a sleep, at most 20 us, is spun, and so is a wait that is
// shorter from the start than the sleeps of `overshoot` lately overshot by
// (and than 6 us; none without `overshoot`). Never returns before
// `due_us` unless stopped.
// The thread's timer slack should be small (PR_SET_TIMERSLACK).
void PaceUntilUs(int64_t due_us, const std::atomic<bool>& stop,
                 SleepOvershoot* overshoot = nullptr);

// The time in ms up to which a count delivered by the data socket at
// `now_ms` reaches: the socket's last receive (`last_receive`, the event's
// data, int64 us), not the delivery, which comes up to one 100 ms reporting
// window later. A final span that ended at the delivery would count up to
// 100 ms without data (2.5 % of a 4 s measurement). `now_ms` when the data
// is missing or later than now.
uint64_t DeliveryDataTimeMs(const void* last_receive, uint64_t now_ms);

// Creates the control connection (framed both ways, received frames
// delivered to `callback`, connect limit 5 s, stop wait 2 s, the given
// receive and send limits), stores the hello as its first message and
// connects once. 0 with "TSTCInit failure\n" when it cannot be created; a
// failed connect logs "TSTCConnect failure\n" and keeps the handle.
ts::TSTCHandle OpenControlConnection(const engine::TestParams& params, void* owner,
                                     ts::TSTCCallback callback,
                                     const wire::ClientMessageBuilder& builder,
                                     int32_t receive_limit, int32_t send_limit);

// Logs "UninitTcpClient: %d\n", stops and destroys the connection in
// `*handle` (when there is one) and clears it.
void CloseControlConnection(std::atomic<ts::TSTCHandle>* handle);

// Creates the data socket towards the server address and `port`, bound to
// the second port when receiving (`roles`), buffers 5242880, interface
// "eth0"; only datagrams from the server address count or are delivered.
// Logs "InitBC Success: %d" or "InitBC failure"; 0 on failure.
// What the receive side hands to `callback`: the byte counts (TSUC event
// 3), every received datagram (event 4) and nothing counted, or both.
enum class DataDelivery { kCounts, kDatagrams, kCountsAndDatagrams };
ts::TSUCHandle OpenDataSocket(const engine::TestParams& params, int32_t roles, void* owner,
                              ts::TSUCCallback callback,
                              DataDelivery delivery = DataDelivery::kCounts);

// Stops and destroys the data socket in `*handle` and clears it.
void CloseDataSocket(std::atomic<ts::TSUCHandle>* handle);

// The response sender of the download directions: EPacket_ClientResponse
// datagrams (72 bytes: header and 40 filler bytes, numbered from 1) every
// 10 ms from `udp`, so that the server learns the client's address, until
// `done()` or for at most `time_s` seconds. Logs "sendResponsePro Create\n"
// ... "sendResponsePro Destroy\n".
void SendResponses(const wire::ClientMessageBuilder& builder, ts::TSUCHandle udp,
                   int32_t packetsize, int32_t time_s, const std::function<bool()>& done);

}  // namespace kinds

#endif  // VARNO_ENGINE_KINDS_UDP_COMMON_H_
