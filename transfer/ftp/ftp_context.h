// One FTP test: its settings, counters, end conditions, reports and monitor
// thread. The exports in ftp_exports.cc wrap it; ftp_run.cc drives its
// transfers.
//
// An upload's byte counter is what the server has acknowledged of that
// transfer (libcurl's sent bytes less its data connection's send queue),
// and a size end lets the transfers deliver what they hold before the
// final report (see docs/ftp.md).
//
// Threads:
//  - the caller's C01 thread runs the transfers and calls OnProgress,
//    Forward, ReadUpload and the socket hooks;
//  - the monitor thread (started by StartMonitor, joined by the destructor)
//    makes the periodic reports, and after a stop request cuts the
//    connections of a run that has not ended within kStopGraceMs;
//  - Stop comes from any other thread.
// `mu_` guards the byte counters, the times, the last total size and the
// report counter, and serialises every report; `sockets_mu_` guards the
// transfers' sockets; the flags are atomic. The settings are written by
// Configure* before C01 and only read afterwards.
#ifndef VARNO_TRANSFER_FTP_FTP_CONTEXT_H_
#define VARNO_TRANSFER_FTP_FTP_CONTEXT_H_

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"
#include "transfer/common/thread_cell.h"
#include "transfer/ftp/ftp_api.h"
#include "transfer/ftp/upload_source.h"

namespace ftp {

enum class Direction { kDownload, kUpload };

// How long past its duration or timeout (counted from C01's start) a run may
// last at most.
constexpr int64_t kCeilingGraceMs = 1500;
// How long a transfer that has moved all its bytes may go on after the end
// of the test, for its final reply: less than the one second between the
// progress notices of libcurl's blocking waits for a reply.
constexpr int64_t kCompleteGraceMs = 500;
// How long after a stop request a run may go on before the monitor cuts
// the transfers' connections (shutdown, the descriptors stay libcurl's).
// Libcurl's blocking waits for a reply (a withheld final reply, QUIT's
// answer) see a stop only at their next progress notice, a second apart;
// a cut connection ends such a wait at once. Every other state sees the
// stop within one pass of the group.
constexpr int64_t kStopGraceMs = 300;

// The parameter record in the form the run uses; texts end at their zero
// byte or at the end of their field.
struct TestSettings {
  std::string host;
  int32_t port = 0;
  std::string user;
  std::string password;
  std::string path;
  std::string filename;
  int32_t mode = 0;
  int32_t threadcount = 1;
  int32_t timeout = 0;   // seconds
  int32_t duration = 0;  // seconds
  std::string interface;
  int32_t sendwin = 0;        // bytes
  int32_t recvwin = 0;        // bytes
  int32_t bandwidth = 0;      // kbit/s for the whole test
  int64_t declared_size = 0;  // upload: bytes each transfer announces
};

class TestContext {
 public:
  TestContext(Direction direction, void* user_data, FtpEventCallback on_event,
              FtpReportCallback on_report);
  // Sets the stop-requested flag, joins the monitor thread, closes the
  // upload stream. Never while C01 runs.
  ~TestContext();
  TestContext(const TestContext&) = delete;
  TestContext& operator=(const TestContext&) = delete;

  void StartMonitor();

  // A02 / B02. False (and nothing changed) for the other direction's context.
  bool ConfigureDownload(const FtpDownloadParams& params);
  bool ConfigureUpload(const FtpUploadParams& params);

  // C02: raises 8 or 9 with `reason` unless it is 6, then requests the stop
  // and wakes the transfer group so that C01 returns promptly.
  void Stop(int32_t reason);

  // --- C01's thread ---
  Direction direction() const { return direction_; }
  const TestSettings& settings() const { return settings_; }
  // Zeroes `threadcount` byte counters (none for 0 or less).
  void BeginRun();
  // Records the group C02 wakes up; null when the run releases it.
  void SetGroup(CURLM* group);
  // The progress notice of transfer `index`; 0 continues, -2 aborts it.
  int32_t OnProgress(int64_t download_total, int64_t downloaded, int64_t upload_total,
                     int64_t uploaded, long index);
  // The run's hard end: the test's duration (mode 1) or timeout after the
  // start of C01, plus kCeilingGraceMs, whatever the server does (never
  // completes the login, sends a file of unknown size forever, ...). True
  // once it has passed; the first call then ends the test with the end
  // event a time or timeout end raises, unless it has ended already.
  bool PastCeiling();
  // Milliseconds from now to the run's hard end (at least 1): a transfer's
  // whole-transfer time-out, so that libcurl's own blocking waits (for a
  // final reply after a file of unknown size, for a listing's reply, for a
  // login) end there too instead of at its 60 s response time-out.
  int64_t MsToCeiling() const;
  // Passes a transfer-engine notification to the event callback.
  int32_t Forward(int32_t code, void* payload);
  // Upload data for a transfer that has been given `*given` bytes so far;
  // none once the test has reached its end (the transfer then sends what
  // it holds, closes its data connection and waits for the final reply).
  size_t ReadUpload(char* buffer, size_t n, int64_t* given) {
    if (ended_) return 0;
    return upload_.Read(buffer, n, given);
  }
  // Transfer `index` has finished with libcurl's `result`, its last reply
  // code and `uploaded` bytes sent. An upload whose final reply confirmed
  // the file (226 or 250) counts every byte it sent. Returns the result
  // C01 gives for it: the abort code for an upload whose data the test's
  // end cut short (libcurl sees a file shorter than declared).
  int32_t TransferDone(long index, int32_t result, long reply, int64_t uploaded);
  // After the transfers: the final report and event 7 of an upload that
  // reached its total size, which wait until the transfers have delivered
  // what they had sent (or its completion when only the final counts reach
  // the total size).
  void FinishUpload();
  // Closes the upload stream and sets the finished flag.
  void EndRun();

  // The socket hooks of transfer `index` (C01's thread): its first socket
  // is its control connection, a later one its data connection. No socket
  // is opened once a stop is requested.
  curl_socket_t OpenSocket(long index, const curl_sockaddr* address);
  int CloseSocket(curl_socket_t fd);

  bool stop_requested() const { return stop_requested_.load(); }

 private:
  void ClearRunFlags();
  // NowMs() time of the run's hard end.
  int64_t CeilingMs() const;
  static void* MonitorMain(void* arg);
  void Monitor();
  // The periodic reports, until the end, a stop request or the run's end.
  void ReportUntilEnd();
  // Shuts down every socket a transfer has open.
  void CutConnections();

  void RaiseEvent(int32_t code, void* payload);
  // Event 7 for a time-based test that had data, else 8 or 9 with reason 5.
  void RaiseEndEvent();
  // The answer to a notice once the test has ended or a stop is requested.
  int32_t LastNoticeOrAbort(long index, bool complete);
  // Upload: what transfer `index` has sent and its peer not yet
  // acknowledged (its data connection's send queue, also after libcurl has
  // closed it). Closes a closing connection that has no more.
  int64_t Unacknowledged(long index);
  // Closes the closing data connections (EndRun).
  void CloseLingering();

  // One report; takes mu_.
  void Report() EXCLUDES(mu_);
  void ReportLocked(int64_t now) REQUIRES(mu_);
  int64_t SumLocked() const REQUIRES(mu_);
  bool time_based() const { return settings_.mode == 1; }
  int32_t stopped_event() const {
    return direction_ == Direction::kUpload ? FTP_EVENT_UPLOAD_STOPPED : FTP_EVENT_DOWNLOAD_STOPPED;
  }

  const Direction direction_;
  void* const user_data_;
  const FtpEventCallback on_event_;
  const FtpReportCallback on_report_;

  TestSettings settings_;
  UploadSource upload_;

  std::atomic<bool> first_data_{false};
  std::atomic<bool> ended_{false};
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> finished_{false};
  std::atomic<bool> running_{false};  // from BeginRun to EndRun

  ts::Mutex mu_;
  int64_t start_ms_ GUARDED_BY(mu_) = 0;        // first data
  int64_t last_report_ms_ GUARDED_BY(mu_) = 0;  // previous report
  int64_t now_ms_ GUARDED_BY(mu_) = 0;          // most recent reading
  int64_t report_counter_ GUARDED_BY(mu_) = 1;
  std::vector<double> byte_counters_ GUARDED_BY(mu_);  // by transfer index
  // By transfer index: the clock at the first notice after the end (or a
  // stop) at which the transfer had moved all its bytes; 0 before.
  std::vector<int64_t> complete_since_ms_ GUARDED_BY(mu_);
  int64_t run_start_ms_ = 0;  // C01's start; C01's thread only
  int64_t last_total_ GUARDED_BY(mu_) = 0;

  ts::Mutex group_mu_;
  CURLM* group_ GUARDED_BY(group_mu_) = nullptr;

  struct TransferSockets {
    curl_socket_t control = CURL_SOCKET_BAD;
    curl_socket_t data = CURL_SOCKET_BAD;
    // An upload's data connection that libcurl has closed: shut for
    // writing (the server reads the rest, then the end of the file) and
    // kept open until its peer has acknowledged all of it, so that the
    // run sees its last bytes arrive. Closed then, or at the run's end.
    curl_socket_t closing = CURL_SOCKET_BAD;
  };
  ts::Mutex sockets_mu_;
  std::vector<TransferSockets> sockets_ GUARDED_BY(sockets_mu_);  // by transfer index
  // An upload reached its total size: the transfers deliver what they have
  // sent, then FinishUpload reports. C01's thread.
  bool draining_ = false;

  std::unique_ptr<xfer::ThreadCell> monitor_;
};

}  // namespace ftp

#endif  // VARNO_TRANSFER_FTP_FTP_CONTEXT_H_
