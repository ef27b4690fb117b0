// One HTTP download test: its parameters, flags, status word and byte
// counts, shared by the transfer run (HD03's thread), the quality thread and
// the stop call (HD04's thread).
//
// Threads: Configure, Run, RemoteAddress and Destroy come from the caller in
// the order HD02, HD03, HD06, HD05; Stop may come from any thread while Run
// runs. Flags and the status word are private atomics, changed by named
// transitions; the byte table, the largest
// announced size, the parameters and the remote address are guarded by one
// mutex. The callbacks are called without the mutex held.
#ifndef VARNO_TRANSFER_HTTP_CONTEXT_H_
#define VARNO_TRANSFER_HTTP_CONTEXT_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"
#include "transfer/common/thread_cell.h"
#include "transfer/http/http_api.h"

namespace http {

// Status word values: the answer of every progress notice.
enum : int32_t { kStatusGoOn = 0, kStatusStopRequested = -1, kStatusTestOver = -2 };

// Window size used when the record gives 0, in bytes.
constexpr int32_t kDefaultWindow = 1024000;

// What a run needs from the parameter record, copied at the run's start.
struct RunSettings {
  std::string url;
  std::string bind_ip;
  int32_t mode = 0;
  int32_t thread_count = 1;
  int32_t timeout_s = 0;
  int32_t duration_s = 0;
  int32_t connect_timeout_s = 0;
  int32_t send_window = 0;
  int32_t recv_window = 0;
  int32_t bandwidth_kbps = 0;
  bool configured = false;
};

class TestContext {
 public:
  TestContext(void* user_data, HttpEventCallback on_event, HttpQosCallback on_qos);
  ~TestContext();  // joins the quality thread
  TestContext(const TestContext&) = delete;
  TestContext& operator=(const TestContext&) = delete;

  // HD01: starts the quality thread.
  void Start();
  // HD02.
  void Configure(const HttpTestParams& params);
  // HD03: runs the transfers on the calling thread until the test is over.
  int32_t Run();
  // HD04: aborts the transfers; raises event 25 with `reason` unless it is 6.
  void Stop(int32_t reason);
  // HD06: text of the address the transfer engine last began to connect to,
  // copied under the mutex (Run's thread may be writing it) into a buffer
  // of the calling thread's own: valid until that thread calls again.
  const char* RemoteAddress() const;
  // HD05's wait: the quality thread ends by itself once the run is over or
  // was stopped; a context whose run never started tells it to end.
  void JoinQualityThread();

  // --- Used by the transfer run and the quality thread. ---
  RunSettings Settings() const;
  int32_t RaiseEvent(int32_t code, void* payload) const;
  void ReportQos(int64_t total, int64_t size, int32_t interval_ms, double average_mbps) const;

  // Progress notice of transfer `index`: records its bytes and the announced
  // size, returns the status word.
  int32_t OnProgress(long index, int64_t download_total, int64_t downloaded);
  // A transfer with `index` starts: its byte-table entry becomes 0.
  void AddTransfer(long index);
  void SetRemoteAddress(const char* text);
  // Sum of the byte table: each addition in double precision, the running
  // sum truncated to 64 bits after it.
  int64_t SumBytes() const;
  int64_t LargestSize() const;
  // Bytes received by transfer `index`, or -1 when it never started.
  double BytesOf(long index) const;
  size_t TransferCount() const;

  // The status word takes `value` only while it is 0, so a stop request or
  // an earlier end stays in force until the next Configure.
  void OfferStatus(int32_t value);
  int32_t status() const { return status_.load(); }

  // The run's states, each changed by one transition from the thread
  // named. Configure clears first data, ended and stopped; Stop (HD04) sets
  // stopped too, and JoinQualityThread (HD05) closing.
  void MarkFirstData() { first_data_ = true; }  // quality thread: event 23 raised
  void MarkEnded() { ended_ = true; }           // quality thread: event 24 or 25 raised
  void MarkStopped() { stopped_ = true; }       // quality thread: the connect time-out
  void MarkFinished() { finished_ = true; }     // Run's thread: transfers released
  bool firstData() const { return first_data_.load(); }
  bool stopped() const { return stopped_.load(); }
  bool finished() const { return finished_.load(); }
  // Ended or stopped: no transfer starts again.
  bool RunOver() const { return ended_ || stopped_; }
  // Run has released its transfers, or HD05 waits: a thread still waiting
  // ends.
  bool Released() const { return finished_ || closing_; }
  // Clock (ms, transfer/common/clock.h) at the start of the run; 0 before.
  int64_t runStartMs() const { return run_start_ms_.load(); }

 private:
  std::atomic<bool> finished_{false};
  std::atomic<bool> first_data_{false};
  std::atomic<bool> ended_{false};
  std::atomic<bool> stopped_{false};  // HD04 or the connect time-out
  std::atomic<bool> closing_{false};
  std::atomic<int64_t> run_start_ms_{0};

  void* const user_data_;
  const HttpEventCallback on_event_;
  const HttpQosCallback on_qos_;

  std::atomic<int32_t> status_{kStatusGoOn};
  mutable ts::Mutex mutex_;
  RunSettings settings_ GUARDED_BY(mutex_);
  std::vector<double> bytes_ GUARDED_BY(mutex_);  // by transfer index
  int64_t largest_size_ GUARDED_BY(mutex_) = 0;
  char remote_address_[100] GUARDED_BY(mutex_) = "";  // written by Run's thread

  std::unique_ptr<xfer::ThreadCell> quality_thread_;
};

}  // namespace http

#endif  // VARNO_TRANSFER_HTTP_CONTEXT_H_
