// TSTC: the engine's TCP client, one object per TCP connection to the
// measurement server, reached through an integer handle that every call looks
// up in a process-wide registry (an unknown handle gives -1).
//
// An object connects with a time limit, sends its stored first message (the
// hello) after every successful connection, sends messages length-prefixed
// or raw, counts (and unless quiet, delivers) what it receives, reconnects on
// request from its own connect thread and, when quiet, requests a reconnect
// itself after 5 s without traffic.
//
// Framing (length-prefixed mode, both directions): a 4-byte big-endian
// length followed by that many body bytes. In framed receive mode every
// callback event 1 carries exactly one body; a frame without a body (length
// 0 or with the top bit set) delivers nothing. A length of 2048001 up to
// 0x7fffffff cannot be followed: the connection is closed (the peer sees a
// reset) and nothing more is read until a reconnect.
//
// Closing (stop, reconnect, a dropped connection) resets the connection
// (linger 0); nothing else is sent to the peer first.
//
// Threads: every function may be called from any thread. Each object runs a
// connect thread, a receive thread (from its first connection on) and, when
// quiet, a watchdog; all of them hold a shared reference to the object, so
// TSTCDestroy never frees memory a thread still uses. TSTCStop ends them: it
// wakes every wait (including a send blocked in another thread) and returns
// once they have finished, including their last callback (event 2), so the
// owner may be freed as soon as it returns. A callback that is still running
// after the stop wait is waited for (with a log line) rather than left to
// touch a freed owner. The callback runs on those threads and must not call
// TSTCStop/TSTCDestroy for its own connection (they would then not wait for
// the calling thread).
#ifndef VARNO_ENGINE_BASE_TSTC_H_
#define VARNO_ENGINE_BASE_TSTC_H_

#include <cstddef>
#include <cstdint>

namespace ts {

using TSTCHandle = int;  // 0 is never a valid handle

// Callback events.
constexpr int kTSTCEventConnect = 0;  // data: one byte, 1 connected / 0 failed
constexpr int kTSTCEventData = 1;     // data: received bytes (one body when framed)
constexpr int kTSTCEventClosed = 2;   // the receive thread ended

// Framing values of TSTCConnectParams.
constexpr uint8_t kTSTCFramed = 0;
constexpr uint8_t kTSTCRaw = 1;

// Largest stored first message, bytes.
constexpr size_t kTSTCFirstMessageMax = 512;

using TSTCCallback = void (*)(void* owner, TSTCHandle connection, int event, const void* data,
                              int length);

struct TSTCConnectParams {
  void* owner = nullptr;                 // first argument of every callback
  TSTCCallback callback = nullptr;       // required
  char localAddress[32] = {};            // carried, not bound
  char serverAddress[32] = {};           // dotted IPv4 text
  int32_t port = 0;                      // 1000 or more
  int32_t connectLimit = 0;              // seconds
  int32_t receiveLimit = 0;              // seconds; carried (receives wait 2 s at a time)
  int32_t sendLimit = 0;                 // seconds per writability wait of a framed send
  int32_t stopWait = 0;                  // seconds TSTCStop waits before it logs; <= 0 gives 5
  int32_t bufferSize = 0;                // receive buffer and framing buffer, bytes (0 gives 1024)
  int32_t clearSize = 0;                 // framing-buffer bytes zeroed before each framed send
  int32_t sendSocketBuffer = 0;          // carried; the socket's send buffer is always 1024000
  int32_t receiveSocketBuffer = 0;       // SO_RCVBUF; <= 0 gives 65536
  uint8_t sendFraming = kTSTCFramed;     // 0 framed, 1 raw, other: every send fails
  uint8_t receiveFraming = kTSTCFramed;  // 0 framed, 1 raw, other: the receive thread idles
  uint8_t reservedFlag = 0;              // carried
  uint8_t quiet = 0;                     // 1: watchdog on, received data counted only
  uint8_t reserved = 0;
};

// Checks and copies `params`, starts the connect thread (and the watchdog
// when quiet). Null (with a log line) on bad parameters.
TSTCHandle TSTCInit(const TSTCConnectParams* params);
// Optionally replaces the parameters, then connects once on this thread.
// 0 connected, -1 failed (logs "TSConnServer fail\n") or unknown handle.
int TSConnServer(TSTCHandle handle, const TSTCConnectParams* params);
// Stores up to 512 bytes sent after every successful connection. -1 when
// longer.
int TSTCSetFirstMessage(TSTCHandle handle, const void* data, int length);
// Sends one message (framed: the result counts the 4 prefix bytes). -1 with
// no socket, for a framed message that does not fit the framing buffer or an
// unknown framing value; 0 when a framed send gave up.
int TSTCSend(TSTCHandle handle, const void* data, int length);
// Asks the connect thread to reconnect (value != 0). 0 or -1.
int TSTCReconnect(TSTCHandle handle, int value);
// Bytes sent plus received since the last read; resets the count. 0 or -1.
int TSTCReadTraffic(TSTCHandle handle, int64_t* out);
// Bytes received since the last read of either kind; resets the received
// part only. The download tests count with this, so their own hello and
// stop messages never count as downloaded data. 0 or -1.
int TSTCReadReceived(TSTCHandle handle, int64_t* out);
// Bytes that arrived since the last read of this kind: those read plus the
// change of what waits in the kernel's receive queue, taken at one instant
// (raw receive framing), so a download counts what reached the device by
// the moment it asks, however late its receive thread runs. Resets the
// received count as TSTCReadReceived does. 0 or -1.
int TSTCReadArrived(TSTCHandle handle, int64_t* out);
// Bytes of this connection's sends (prefixes and first messages included)
// that the peer holds, acknowledged or selectively acknowledged, since the
// object was made, across reconnects and never less than at an earlier
// read; and the smallest round trip seen (microseconds, 0 before the first
// measure). The upload tests count with this, so bytes still in the socket
// buffers, or sent to a peer that resets, never count as uploaded, and a
// hole that a loss left does not hold back what arrived behind it. -1
// where the kernel does not report acknowledged bytes
// (TcpAckedCountAvailable) or for an unknown handle.
int TSTCReadPeerHeld(TSTCHandle handle, int64_t* held, uint32_t* min_rtt_us);
// Ends the threads and closes the socket. 0 or -1.
int TSTCStop(TSTCHandle handle);
// Stops the object when still running and removes it from the registry.
int TSTCDestroy(TSTCHandle handle);

}  // namespace ts

#endif  // VARNO_ENGINE_BASE_TSTC_H_
