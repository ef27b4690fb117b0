// Test support: the FTP test library as an outside caller sees it. Loads
// the built libtorsavel.so by path, binds the seven exports by name, records
// every event and report with the thread and time it came on, and fills
// parameter records for a loopback FtpServer.
#ifndef VARNO_TRANSFER_FTP_TESTING_FTP_CALLER_H_
#define VARNO_TRANSFER_FTP_TESTING_FTP_CALLER_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/ftp_server.h"
#include "testing/run_queue_wait.h"
#include "transfer/ftp/ftp_api.h"

namespace varno_testing {

// The library's exports, bound once per process.
struct Library {
  FtpTestContext* (*A01)(void*, FtpEventCallback, FtpReportCallback);
  FtpTestContext* (*B01)(void*, FtpEventCallback, FtpReportCallback);
  void (*A02)(FtpTestContext*, FtpDownloadParams);
  void (*B02)(FtpTestContext*, FtpUploadParams);
  int32_t (*C01)(FtpTestContext*);
  void (*C02)(FtpTestContext*, int32_t);
  void (*C03)(FtpTestContext*);

  // Aborts the test binary when the library or a name is missing.
  static const Library& Get();
};

int64_t SteadyMs();

struct Event {
  int32_t code;
  int32_t reason;  // events 8 and 9; -1 otherwise
  std::thread::id thread;
  int64_t at_ms;  // SteadyMs()
};

struct Report {
  int64_t bytes;
  int64_t size;
  int32_t interval_ms;
  std::thread::id thread;
  int64_t at_ms;
  varno_testing::RunQueueReading run_queue;  // read in the callback when watched
};

// Receives the callbacks of one context (pass it as the user data).
class Recorder {
 public:
  static int32_t OnEvent(void* user, int32_t code, void* payload);
  static int32_t OnReport(void* user, int64_t bytes, int64_t size, int32_t interval_ms);

  std::vector<Event> events() const;
  std::vector<Report> reports() const;
  // The events of the library's own codes (6..9), in order.
  std::vector<int32_t> OwnCodes() const;
  int Count(int32_t code) const;
  // The first event with `code`; null when none came.
  bool Find(int32_t code, Event* out) const;
  // Waits up to `limit_ms` for the first event with `code`; false when
  // none came in that time.
  bool WaitFor(int32_t code, int64_t limit_ms) const;
  // Every report from now on reads the run-queue waits of this process and
  // of `peer` (0: none); call before the run starts.
  void WatchRunQueue(pid_t peer) { watched_peer_ = peer; }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable event_came_;
  std::vector<Event> events_;
  std::vector<Report> reports_;
  std::atomic<pid_t> watched_peer_{-1};  // -1: not watched
};

FtpDownloadParams DownloadParams(const varno_testing::FtpServer& server, const std::string& path,
                                 int32_t threadcount);
FtpUploadParams UploadParams(const varno_testing::FtpServer& server, const std::string& dir,
                             const std::string& filename, int32_t mode, int32_t threadcount);

struct RunOutcome {
  int32_t result = 0;
  int64_t elapsed_ms = 0;
  bool watchdog_fired = false;  // C01 had to be stopped after `limit_ms`
};

// C01 on this thread; a watchdog stops it silently (C02 with 6) when it has
// not returned within `limit_ms`, so that a fault fails the test instead of
// hanging it.
RunOutcome RunC01(FtpTestContext* context, int64_t limit_ms = 30000);

}  // namespace varno_testing

#endif  // VARNO_TRANSFER_FTP_TESTING_FTP_CALLER_H_
