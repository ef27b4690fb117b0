// Drives one HTTP test context through HD01..HD06 the way the bridge does,
// recording every event and quality report with its time and thread.
//
//   HdRun run;                       // HD01
//   run.Configure(HdParams(url).Threads(4).Duration(3));
//   run.Start();                     // HD03 on its own thread
//   ASSERT_TRUE(run.WaitDone(20000));
//   run.recorder().Reports() ...
#ifndef VARNO_TRANSFER_HTTP_TESTING_HD_RECORDER_H_
#define VARNO_TRANSFER_HTTP_TESTING_HD_RECORDER_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/run_queue_wait.h"
#include "transfer/common/clock.h"
#include "transfer/http/http_api.h"

extern "C" {
HttpTestContext* HD01(void* user_data, HttpEventCallback on_event, HttpQosCallback on_qos);
void HD02(HttpTestContext* context, HttpTestParams params);
int32_t HD03(HttpTestContext* context);
void HD04(HttpTestContext* context, int32_t reason);
void HD05(HttpTestContext* context);
const char* HD06(HttpTestContext* context);
}

namespace varno_testing {

// Builder of an HttpTestParams record; time-based, one transfer, 10 s
// connect time-out by default.
class HdParams {
 public:
  explicit HdParams(const std::string& url);
  HdParams& Mode(int32_t v) {
    p_.mode = v;
    return *this;
  }
  HdParams& Threads(int32_t v) {
    p_.mThreadNum = v;
    return *this;
  }
  HdParams& Duration(int32_t v) {
    p_.duration = v;
    return *this;
  }
  HdParams& Timeout(int32_t v) {
    p_.timeout = v;
    return *this;
  }
  HdParams& ConnectTimeout(int32_t v) {
    p_.connecttimeout = v;
    return *this;
  }
  HdParams& Bandwidth(int32_t v) {
    p_.bandwidth = v;
    return *this;
  }
  const HttpTestParams& get() const { return p_; }

 private:
  HttpTestParams p_;
};

class HdRecorder {
 public:
  struct Event {
    int32_t code;
    int64_t size;    // payload of 21
    int32_t reason;  // payload of 25
    int64_t at_ms;   // xfer::NowMs() at the call
  };
  struct Report {
    int64_t total;
    int64_t size;
    int32_t interval_ms;
    double average_mbps;
    int64_t at_ms;
    RunQueueReading run_queue;  // read in the callback when watched
  };

  static int32_t OnEvent(void* user, int32_t code, void* payload);
  static void OnQos(void* user, int64_t total, int64_t size, int32_t interval_ms, double average);

  std::vector<Event> Events() const;
  std::vector<Report> Reports() const;
  // Events with `code`.
  std::vector<Event> EventsOf(int32_t code) const;
  // Waits until an event with `code` arrived; false after `timeout_ms`.
  bool WaitForEvent(int32_t code, int timeout_ms) const;
  bool WaitForReports(size_t n, int timeout_ms) const;
  // Every report from now on reads the run-queue waits of this process and
  // of `peer` (0: none); call before the run starts.
  void WatchRunQueue(pid_t peer) { watched_peer_ = peer; }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Event> events_;
  std::vector<Report> reports_;
  std::atomic<pid_t> watched_peer_{-1};  // -1: not watched
};

// One context, configured and run by the test; HD03 runs on a thread of its
// own so that the test can wait with a bound. The destructor waits for the
// run and calls HD05.
class HdRun {
 public:
  HdRun();
  ~HdRun();
  HdRun(const HdRun&) = delete;
  HdRun& operator=(const HdRun&) = delete;

  void Configure(const HdParams& params) { HD02(context_, params.get()); }
  void Start();
  // True once HD03 returned within `timeout_ms`.
  bool WaitDone(int timeout_ms);
  int32_t result() const { return result_; }
  int64_t started_ms() const { return started_ms_; }
  int64_t done_ms() const { return done_ms_; }
  HttpTestContext* context() const { return context_; }
  const HdRecorder& recorder() const { return recorder_; }
  HdRecorder& recorder() { return recorder_; }

 private:
  HdRecorder recorder_;
  HttpTestContext* context_;
  std::thread runner_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  int32_t result_ = -100;
  int64_t started_ms_ = 0;
  int64_t done_ms_ = 0;
};

}  // namespace varno_testing

#endif  // VARNO_TRANSFER_HTTP_TESTING_HD_RECORDER_H_
