// The object behind a TSTC handle (see tstc.h for the contract).
//
// Locks, always taken in this order and never the other way round:
//   connect_mutex_ - one connection attempt at a time;
//   send_mutex_    - one message on the wire at a time; held while a new
//                    socket is published and its first message sent, so the
//                    hello precedes every queued message;
//   socket_mutex_  - guards the socket pointer and the stored first message
//                    (held only to copy or swap them, never while waiting).
// The socket is shared: a thread that uses it holds a reference, and closing
// means retiring it (its wake-up descriptor wakes every wait on it) plus
// dropping the object's reference, so a descriptor is never closed (and
// reused) under a thread that still polls it. Nothing is sent to the peer
// before the close itself, which resets the connection (linger 0).
#ifndef VARNO_ENGINE_BASE_TSTC_CONNECTION_H_
#define VARNO_ENGINE_BASE_TSTC_CONNECTION_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "engine/base/byte_buffer.h"
#include "engine/base/tstc.h"
#include "engine/base/wake_event.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace ts {

// Owns one socket descriptor and its wake-up descriptor; closes both when
// the last user lets go.
class TcpSocketRef {
 public:
  // Takes `fd` (closed here even when the wake-up descriptor cannot be
  // made; ok() is then false).
  explicit TcpSocketRef(int fd);
  ~TcpSocketRef();
  TcpSocketRef(const TcpSocketRef&) = delete;
  TcpSocketRef& operator=(const TcpSocketRef&) = delete;
  bool ok() const { return wake_.IsOpen(); }
  int fd() const { return fd_; }
  // Readable once the socket is retired: the cancel descriptor of every
  // wait on it.
  int wakeFd() const { return wake_.fd(); }
  // Wakes every thread waiting on the socket and tells them to let go. The
  // descriptor stays open and the peer sees nothing until the close.
  void Retire();
  bool retired() const { return retired_.load(); }

 private:
  int fd_;
  WakeEvent wake_;
  std::atomic<bool> retired_{false};
};

class TcpConnection : public std::enable_shared_from_this<TcpConnection> {
 public:
  TcpConnection(TSTCHandle handle, const TSTCConnectParams& params);
  ~TcpConnection();
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  // Allocates the framing and receive buffers and the wake-up descriptor;
  // false on failure.
  bool Prepare();
  // Starts the connect thread (and the watchdog when quiet); false when a
  // thread could not be started (the caller then stops the object).
  bool StartThreads();

  int Connect(const TSTCConnectParams* params);
  int SetFirstMessage(const void* data, int length);
  int Send(const void* data, int length);
  void RequestReconnect(int value);
  int64_t TakeTraffic() { return sent_.exchange(0) + received_.exchange(0); }
  int64_t TakeReceived() { return received_.exchange(0); }
  // What the peer holds of this object's sends, across reconnects.
  struct PeerHeld {
    // Acknowledged or selectively acknowledged, never less than at an
    // earlier call; -1 where the kernel does not tell.
    int64_t bytes = -1;
    // The smallest round trip seen on any of the object's sockets; 0
    // before the first measure.
    uint32_t minRttUs = 0;
  };
  PeerHeld ReadPeerHeld();
  // Bytes that arrived since the last call: read, or waiting in the
  // kernel's receive queue (raw receive only).
  int64_t TakeArrived();
  void Stop();
  bool stopped() const { return stopped_.load(); }

 private:
  using SocketPtr = std::shared_ptr<TcpSocketRef>;
  // Replaced whole, never changed in place, so a sender can keep a copy of
  // the pointer without allocating.
  using FirstMessagePtr = std::shared_ptr<const std::vector<uint8_t>>;

  bool ConnectOnce();                              // one attempt, callback included
  bool ConnectAttempt() REQUIRES(connect_mutex_);  // the attempt itself
  void CloseSocket() EXCLUDES(socket_mutex_);
  // Keeps what the peer holds of `old` before it is let go.
  void SettleHeldLocked(const SocketPtr& old) REQUIRES(socket_mutex_);
  // Reads `sock` (the current socket) into held_current_ and min_rtt_us_.
  void ReadHeldLocked(const SocketPtr& sock) REQUIRES(socket_mutex_);
  // Closes `sock` only when it is still the object's socket.
  void CloseSocketIf(const SocketPtr& sock) EXCLUDES(socket_mutex_);
  SocketPtr CurrentSocket() EXCLUDES(socket_mutex_);
  int SendLocked(const SocketPtr& sock, const uint8_t* data, int length) REQUIRES(send_mutex_);
  void Deliver(int event, const void* data, int length);
  void Touch();
  // Sleeps up to `ms`; returns early (false) once the object is stopping.
  bool Nap(int ms);
  // Sets the reconnect request and, for a request other than 0, wakes the
  // connect thread.
  void Request(int value);
  // The connect thread's sleep: up to `ms`, ended early by a request or by
  // Stop.
  void AwaitRequest(int ms);

  void ConnectThread();
  void ReceiveThread();
  void WatchdogThread();
  // Runs `body` on a new detached thread that holds a reference to this
  // object; `marker` goes to 1 first and to -1 when the thread has ended.
  // False (marker -1) when no thread could be started.
  bool Launch(std::atomic<int>* marker, void (TcpConnection::*body)());

  const TSTCHandle handle_;
  TSTCConnectParams params_;  // written before the threads start or under connect_mutex_

  Mutex connect_mutex_;
  Mutex send_mutex_ ACQUIRED_AFTER(connect_mutex_);
  ByteBuffer frame_ GUARDED_BY(send_mutex_);  // bytes past a message are never sent
  // Allocated with the object, so that a connection never runs without a
  // reader; the receive thread takes it over when it starts.
  ByteBuffer receive_buffer_;
  Mutex socket_mutex_ ACQUIRED_AFTER(send_mutex_);
  SocketPtr socket_ GUARDED_BY(socket_mutex_);
  FirstMessagePtr first_message_ GUARDED_BY(socket_mutex_);
  // What the peer held of the earlier sockets when they were let go, the
  // most it held of the current one, and the smallest round trip seen.
  int64_t held_settled_ GUARDED_BY(socket_mutex_) = 0;
  int64_t held_current_ GUARDED_BY(socket_mutex_) = 0;
  uint32_t min_rtt_us_ GUARDED_BY(socket_mutex_) = 0;
  // Raw receives: held around each read and its count, so TakeArrived
  // sees the receive queue and the count at one instant. Taken after
  // socket_mutex_ is released, never with it.
  Mutex read_mutex_;
  // The queue at the last take, the socket it was on, and what was read
  // from that socket since. Queued bytes that were counted and then went
  // with a closed socket were never read, so only those read count against
  // the next take.
  int64_t queued_counted_ GUARDED_BY(read_mutex_) = 0;
  std::weak_ptr<TcpSocketRef> queued_socket_ GUARDED_BY(read_mutex_);
  int64_t read_from_queued_ GUARDED_BY(read_mutex_) = 0;

  WakeEvent wake_;     // notified once Stop began
  WakeEvent request_;  // notified while a reconnect request is unseen
  std::atomic<bool> running_{true};
  std::atomic<bool> stopped_{false};
  std::atomic<int> reconnect_request_{0};
  // The traffic counter, kept in its two parts.
  std::atomic<int64_t> sent_{0};
  std::atomic<int64_t> received_{0};
  std::atomic<int64_t> activity_us_{0};
  std::atomic<bool> auto_reconnect_{true};
  std::atomic<bool> receive_started_{false};
  // 1 while the thread runs; -1 once it has ended (or never ran).
  std::atomic<int> connect_marker_{-1};
  std::atomic<int> receive_marker_{-1};
  std::atomic<int> watchdog_marker_{-1};
};

}  // namespace ts

#endif  // VARNO_ENGINE_BASE_TSTC_CONNECTION_H_
