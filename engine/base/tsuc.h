// TSUC: the engine's UDP endpoint, one object per UDP socket of a test,
// reached through an integer handle that every call looks up in a
// process-wide registry (an unknown handle gives -1). The UDP tests call its
// creation "InitBC" in their logs.
//
// The send side sends datagrams to the server. The receive side counts the
// datagrams that arrive on the bound local port (optionally only the
// server's) and reports the count about
// every 100 ms (event 3); with `perDatagram` set it also hands each datagram
// with its length to the owner as it arrives (event 4).
//
// Threads: every function may be called from any thread. An object with a
// receive side runs a receive thread and a report thread once started; the
// object owns them and TSUCStop joins them, so after TSUCStop returns no
// callback runs any more. The callback runs on those threads and must not
// call TSUCStop/TSUCDestroy for its own object (they refuse with -1 there).
// A send in one thread may overlap a stop or destroy in another: the socket
// is closed only when the last call using it has returned.
#ifndef VARNO_ENGINE_BASE_TSUC_H_
#define VARNO_ENGINE_BASE_TSUC_H_

#include <cstddef>
#include <cstdint>

namespace ts {

using TSUCHandle = int;  // 0 is never a valid handle

// Roles (bit mask).
constexpr int32_t kTSUCSend = 1;
constexpr int32_t kTSUCReceive = 2;

// Callback events.
// 3: data = pointer to the time of the last receive (int64 microseconds,
//    getTimeUS), length = bytes received since the previous report (the low
//    32 bits). On the report thread.
constexpr int kTSUCEventCount = 3;
// 4: data = one received datagram, length = its length (0 is possible).
//    Only with perDatagram = 1; on the receive thread, before the datagram
//    is counted. The bytes are valid during the call only; its receive time
//    is TSUCDatagramReceiveUs().
constexpr int kTSUCEventDatagram = 4;

// During an event 4 callback: when the datagram reached the socket (the
// kernel's receive stamp, getTimeUS's clock), so that a receive thread that
// runs late does not move it; the time it was read when the kernel gave no
// stamp. 0 on any other thread or outside the callback.
int64_t TSUCDatagramReceiveUs();

// Largest datagram the receive side reads whole; longer ones are cut (an
// IPv4 UDP payload is at most 65507 bytes, so none are).
constexpr size_t kTSUCReceiveBuffer = 65535;

using TSUCCallback = void (*)(void* owner, TSUCHandle object, int event, const void* data,
                              int length);

struct TSUCParams {
  void* owner = nullptr;            // first argument of every callback
  TSUCCallback callback = nullptr;  // may be null for a send-only object
  int32_t roles = 0;                // kTSUCSend | kTSUCReceive
  char interfaceName[32] = {};      // carried (the tests write "eth0")
  char serverAddress[32] = {};      // dotted IPv4 text of the destination
  int32_t destinationPort = 0;      // 1000 or more with the send side
  int32_t localPort = 0;            // bound; 1000 or more with the receive side
  int32_t sendBuffer = 0;           // SO_SNDBUF; <= 0 keeps the system's
  int32_t receiveBuffer = 0;        // SO_RCVBUF; <= 0 keeps the system's
  uint8_t serverDestination = 0;    // carried; datagrams always go to the server address
  uint8_t noCount = 0;              // 1: received datagrams are read and dropped
  uint8_t perDatagram = 0;          // 1: event 4 for every received datagram
  // 1: only datagrams from the server address (any port) are counted or
  // delivered; the others are read and dropped, so a foreign source cannot
  // inflate what the test measures.
  uint8_t onlyFromServer = 0;
  // 1: batches leave by sendmmsg only, as where the kernel has no UDP
  // segmentation offload.
  uint8_t noSegmentOffload = 0;
};

// Checks the parameters, opens the socket (non-blocking, SO_REUSEADDR) and
// binds it to 0.0.0.0:localPort when receiving. A failed bind leaves the
// object without a socket (it then neither sends nor receives) but creation
// succeeds. Null for bad parameters or when no socket can be opened (logs
// "Delete TSUC\n").
TSUCHandle TSUCInit(const TSUCParams* params);
// Starts the receive and report threads. -1 for an object without a receive
// side, one already started or stopped, or an unknown handle.
int TSUCStart(TSUCHandle handle);
// Ends and joins the threads. 0, or -1 for an unknown handle or when called
// from the object's own callback.
int TSUCStop(TSUCHandle handle);
// One datagram to the destination: the result of sendto (-1 with EAGAIN is
// possible under load), -1 without a send side or socket.
int TSUCSend(TSUCHandle handle, const void* data, int length);
// `count` datagrams of `length` bytes each, the i-th at `data` + i ×
// `stride`, handed to the kernel in as few calls as it takes: laid end to
// end (`stride` = `length`), up to SegmentsFit(length) of them in one send
// with UDP_SEGMENT, which the kernel cuts into the same datagrams; else, or
// once the kernel has refused that for this socket, by sendmmsg. What
// leaves is the same as `count` TSUCSend calls in a row. The number sent
// (the rest would block), or -1 as TSUCSend.
int TSUCSendBatch(TSUCHandle handle, const void* data, int stride, int length, int count);
// Takes the bytes counted but not yet reported (into `bytes`) with the time
// of the last receive (`last_receive_us`, getTimeUS; either may be null):
// after it returns, every later event 3 counts only datagrams received after
// the call, so with the events it counts every byte exactly once. Waits for
// a report in progress (unless called from that report's callback). 0 or -1
// (unknown handle).
int TSUCTakeCount(TSUCHandle handle, int64_t* bytes, int64_t* last_receive_us);
// TSUCTakeCount that drops the bytes.
int TSUCDiscardCount(TSUCHandle handle, int64_t* discarded);
// 1 when the receive side has handed over (event 4) or counted every
// datagram that had reached the socket before the call: the socket holds
// none and the receive thread is waiting for more, or it no longer runs.
// 0 while some are still being read; -1 for an unknown handle. A consumer
// that must see everything received up to a moment asks until it gets 1.
int TSUCDelivered(TSUCHandle handle);
// Stops the object (when still running), removes it from the registry and
// frees it once no call uses it any more (which closes the socket). -1 for
// an unknown handle or when called from the object's own callback.
int TSUCDestroy(TSUCHandle handle);

}  // namespace ts

#endif  // VARNO_ENGINE_BASE_TSUC_H_
