// IPv4 socket helpers shared by the TCP connection object, the UDP socket
// object and the TCP tests. Ports are host-order integers. Every wait uses
// poll() (no FD_SETSIZE limit) and may also watch a `cancel_fd`: when that
// descriptor becomes readable the wait gives up at once, so an owner can end
// a blocked helper without closing the socket under it. Pass -1 for none.
//
// Thread contract: the helpers keep no state; a socket must not be closed
// while another thread is inside a helper on it (shut it down instead).
#ifndef VARNO_ENGINE_BASE_SOCKET_UTIL_H_
#define VARNO_ENGINE_BASE_SOCKET_UTIL_H_

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/base/byte_buffer.h"
#include "engine/base/framing.h"

namespace ts {

// Send buffer of every engine TCP socket, bytes.
constexpr int kTcpSendBuffer = 1024000;

// The helpers' results other than a byte count. Their numbers are fixed
// (callers and fuzz targets compare against them); the names say which
// end each one is.
enum ConnectResult : int {
  kConnected = 0,
  kConnectFailed = -1,
  kConnectAddressInUse = -2,
};
enum WaitResult : int {
  kWaitReady = 1,  // also on an error or a hang-up of the descriptor
  kWaitTimeout = 0,
  kWaitError = -1,
  kWaitCancelled = -2,
};
enum ReceiveResult : int {
  kReceiveClosed = 0,  // the peer closed, a cancel, or a -1 socket
  kReceiveError = -1,
  kReceiveReset = -3,  // the connection was reset or is not connected
  // A frame announcing more than kMaxFrameLength. It shares its number
  // with kReceiveReset: RecvFrame's callers see -3 for both, and
  // ReceiveFrame tells them apart.
  kReceiveFrameTooLong = -3,
  kReceiveNoMemory = -4,  // the frame buffer could not grow
};

// How a frame receive ended, with the two -3 ends apart.
enum class FrameEnd {
  kBody,      // `result` body bytes are in the buffer
  kNoBody,    // a length of 0 or with its top bit set; `result` is 4
  kClosed,    // kReceiveClosed
  kError,     // kReceiveError
  kReset,     // kReceiveReset
  kTooLong,   // kReceiveFrameTooLong: the stream is out of step from here on
  kNoMemory,  // kReceiveNoMemory: the body was not read either
};
struct FrameReceipt {
  FrameEnd end;
  int result;  // what RecvFrame returns for this end
};

// Address of a network interface in network order, the zero address when it
// has none, or -1 when no socket could be opened.
int64_t InterfaceAddress(const char* name);
// Text of the local address the TCP tests report: "wlan0", or "rmnet_data0"
// when "wlan0" has no address ("0.0.0.0").
std::string LocalAddressText();

// Non-blocking UDP socket with SO_REUSEADDR; sizes <= 0 keep the system's.
int UdpSocket(int send_size, int recv_size);
// TCP socket: send buffer 1024000, receive buffer `recv_size` (65536 when
// <= 0), TCP_NODELAY, linger 0 (close resets). -1 and "socket fail\n".
int TcpSocket(int recv_size);
// Binds to 0.0.0.0:port; on failure closes the socket and returns -1.
int BindAny(int sock, int port);
// Sets SO_SNDBUF / SO_RCVBUF when positive and logs what the kernel reports.
int SetBuffers(int sock, int send_size, int recv_size);

// Connects within `limit_s` seconds; the socket is non-blocking afterwards.
// A ConnectResult.
int ConnectWithLimit(int sock, const char* address, int port, int limit_s, int cancel_fd = -1);

// Sends all `length` bytes: offers them first, then waits for writability
// `limit_s` seconds at a time (half a second when 0) whenever the send buffer
// is full, retrying EINTR/EAGAIN. Gives up only on a real error, a closed
// peer or a cancel (one already signalled sends nothing). Returns `length`
// when all went out, 0 after an error, a closed peer, a cancel or on a -1
// socket, and the bytes sent so far when poll itself fails.
int64_t SendAll(int sock, const void* data, size_t length, int limit_s, int cancel_fd = -1);

// Receives exactly `n` bytes, waiting two seconds at a time. Returns n, or
// kReceiveClosed (the peer closed, or a cancel), kReceiveError or
// kReceiveReset. `*count` holds the bytes received so far.
int RecvExact(int sock, void* buffer, size_t n, size_t* count, int cancel_fd = -1);

// Receives one frame: a 4-byte big-endian length, then the body into
// `buffer` (grown to fit). A frame without a body (FrameHasBody false)
// reads nothing more and leaves the buffer as it was. A length of
// kMaxFrameLength + 1 up to 0x7fffffff is not read (kTooLong). A -1 socket
// is kClosed. `*announced` (optional) receives the length prefix.
FrameReceipt ReceiveFrame(int sock, ByteBuffer* buffer, int cancel_fd = -1,
                          uint32_t* announced = nullptr);
// ReceiveFrame's result as a number: the body length, 4 for a frame
// without a body, or a ReceiveResult (-3 for both a reset and a frame that
// is too long).
int RecvFrame(int sock, ByteBuffer* buffer, int cancel_fd = -1, uint32_t* announced = nullptr);

// One datagram; the result of sendto.
ssize_t SendDatagram(int sock, const sockaddr_in& destination, const void* data, size_t length);

// How many datagrams of `length` bytes one SendSegments call takes: the
// kernel's 64 segments, and together no more than a UDP payload of 65000
// bytes. At least 1.
int SegmentsFit(size_t length);
// `count` datagrams of `length` bytes each, laid end to end at `data`, in
// one send with UDP_SEGMENT: the kernel (or the device) cuts them into the
// datagrams that `count` sends of `length` bytes in a row would give. To
// `destination` when given, else to the socket's connected peer. `count`
// once handed over, -1 with errno otherwise (all or none); a kernel, route
// or device without UDP segmentation refuses with an error that
// SegmentsRefused accepts. `length` > 0, 1 <= `count` <= SegmentsFit(length).
int SendSegments(int sock, const sockaddr* destination, socklen_t destination_length,
                 const void* data, size_t length, int count);
// True for the errors with which a send with UDP_SEGMENT is refused for
// want of it (the kernel, the route or the device): the same datagrams then
// go one by one, and will again.
bool SegmentsRefused(int error);

// Waits until `fd` is readable (events POLLIN) or writable (POLLOUT) for at
// most `timeout_ms` (-1 forever). A WaitResult.
int WaitFd(int fd, short events, int timeout_ms, int cancel_fd);

}  // namespace ts

#endif  // VARNO_ENGINE_BASE_SOCKET_UTIL_H_
