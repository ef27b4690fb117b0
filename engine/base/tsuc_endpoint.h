// The object behind a TSUC handle (see tsuc.h for the contract).
//
// Locks: m_mutex guards the count, the receive times and the report-in-
// progress flag; m_threadsMutex guards starting and joining the threads.
// Neither is held while the callback runs.
#ifndef VARNO_ENGINE_BASE_TSUC_ENDPOINT_H_
#define VARNO_ENGINE_BASE_TSUC_ENDPOINT_H_

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "engine/base/tsuc.h"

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
  // The bytes counted and not reported; `last_us` gets the last receive.
  int64_t TakeCount(int64_t* last_us);
  // True on the receive or report thread of this object.
  bool OnOwnThread() const;

 private:
  void ReceiveThread();
  void ReportThread();
  // Sleeps up to `ms`; false once the object is stopping.
  bool Nap(int ms);

  const TSUCHandle m_handle;
  const TSUCParams m_params;
  int m_socket = -1;
  int m_wakeFd = -1;  // eventfd, readable once Stop began
  sockaddr_in m_destination{};

  std::atomic<bool> m_running{false};
  std::atomic<bool> m_stopped{false};

  std::mutex m_mutex;
  std::condition_variable m_reportDone;
  int64_t m_count = 0;           // bytes since the last report
  int64_t m_lastReceiveUs = 0;   // getTimeUS of the latest datagram
  int64_t m_firstReceiveUs = 0;  // 0 until the first datagram
  bool m_reporting = false;      // a report is being delivered

  std::mutex m_threadsMutex;
  std::thread m_receiver;
  std::thread m_reporter;
  std::atomic<std::thread::id> m_receiverId{};
  std::atomic<std::thread::id> m_reporterId{};
};

}  // namespace ts

#endif  // VARNO_ENGINE_BASE_TSUC_ENDPOINT_H_
