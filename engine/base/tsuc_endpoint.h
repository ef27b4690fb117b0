// The object behind a TSUC handle (see tsuc.h for the contract).
//
// Locks (checked by the thread-safety analysis): mutex_ guards the count,
// the receive times and the report-in-progress flag; threads_mutex_ guards
// starting and joining the threads. Neither is held while the callback runs.
#ifndef VARNO_ENGINE_BASE_TSUC_ENDPOINT_H_
#define VARNO_ENGINE_BASE_TSUC_ENDPOINT_H_

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "engine/base/tsuc.h"
#include "engine/base/wake_event.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace ts {

class UdpEndpoint {
 public:
  UdpEndpoint(TSUCHandle handle, const TSUCParams& params);
  // Closes the socket; the threads have been joined by Stop.
  ~UdpEndpoint();
  UdpEndpoint(const UdpEndpoint&) = delete;
  UdpEndpoint& operator=(const UdpEndpoint&) = delete;

  // Opens (and binds) the socket; false when no socket could be opened.
  bool Open();
  int Start();
  int Stop();
  int Send(const void* data, int length);
  int SendBatch(const void* data, int stride, int length, int count);
  // The bytes counted and not reported; `last_us` gets the last receive.
  int64_t TakeCount(int64_t* last_us);
  // See TSUCDelivered.
  bool Delivered() const;
  // True on the receive or report thread of this object.
  bool OnOwnThread() const;

 private:
  void ReceiveThread();
  // The receive thread's wait before it reads the socket: while datagrams
  // flow (`flowing`), `gather_us` (none when 0); else until one arrives (at
  // most 100 ms). Ended early by a kick. -1 once the object is stopping.
  int Gather(bool flowing, int gather_us);
  // Has the receive thread read everything that reached the socket by now
  // (unless called on it), so that the count includes it.
  void ReadSocketNow(MutexLock& lock) REQUIRES(mutex_);
  void ReportThread();
  // Up to `count` datagrams as SendBatch describes, in one sendmmsg.
  int SendEach(const uint8_t* data, int stride, int length, int count);
  // Sleeps up to `ms`; false once the object is stopping.
  bool Nap(int ms);

  const TSUCHandle handle_;
  const TSUCParams params_;
  int socket_ = -1;
  WakeEvent wake_;  // notified once Stop began
  WakeEvent kick_;  // read the socket now (ReadSocketNow)
  sockaddr_in destination_{};
  // A send-only socket is connected to the destination: the kernel keeps
  // the route instead of looking it up for every datagram.
  bool connected_ = false;
  // Batches laid end to end leave as one UDP_SEGMENT send until the kernel
  // refuses it for this socket.
  std::atomic<bool> segments_{true};

  std::atomic<bool> running_{false};
  std::atomic<bool> stopped_{false};
  // Set by the receive thread just before it waits for the socket, cleared
  // as the wait returns: set, it has handed over all it has read.
  std::atomic<bool> waiting_{false};

  Mutex mutex_;
  CondVar report_done_;
  int64_t count_ GUARDED_BY(mutex_) = 0;             // bytes since the last report
  int64_t last_receive_us_ GUARDED_BY(mutex_) = 0;   // getTimeUS of the latest datagram
  int64_t first_receive_us_ GUARDED_BY(mutex_) = 0;  // 0 until the first datagram
  bool reporting_ GUARDED_BY(mutex_) = false;        // a report is being delivered
  CondVar drained_cv_;
  // Rounds in which the receive thread emptied the socket.
  uint64_t drained_ GUARDED_BY(mutex_) = 0;
  bool receiving_ GUARDED_BY(mutex_) = false;  // the receive thread runs

  Mutex threads_mutex_;
  std::thread receiver_ GUARDED_BY(threads_mutex_);
  std::thread reporter_ GUARDED_BY(threads_mutex_);
  std::atomic<std::thread::id> receiver_id_{};
  std::atomic<std::thread::id> reporter_id_{};
};

}  // namespace ts

#endif  // VARNO_ENGINE_BASE_TSUC_ENDPOINT_H_
