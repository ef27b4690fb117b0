#include "transfer/ftp/ftp_context.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "transfer/common/clock.h"

namespace ftp {
namespace {

// Interval of the monitor's polling, and of the periodic reports.
constexpr int32_t kMonitorPollMs = 10;
constexpr int64_t kReportPeriodMs = 1000;

template <size_t N>
std::string FieldText(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

void TakeTarget(const FtpTarget& target, TestSettings* s) {
  s->host = FieldText(target.host);
  s->port = target.port;
  s->user = FieldText(target.user);
  s->password = FieldText(target.password);
  s->path = FieldText(target.path);
  s->filename = FieldText(target.filename);
}

}  // namespace

TestContext::TestContext(Direction direction, void* user_data, FtpEventCallback on_event,
                         FtpReportCallback on_report)
    : direction_(direction),
      user_data_(user_data),
      on_event_(on_event),
      on_report_(on_report),
      monitor_(std::make_unique<xfer::ThreadCell>()) {}

TestContext::~TestContext() {
  stop_requested_ = true;
  xfer::JoinThread(monitor_.get());
}

void TestContext::StartMonitor() { xfer::StartThread(monitor_.get(), &MonitorMain, this); }

namespace {

// The fields both records share past their FtpTarget head.
template <typename Params>
TestSettings TakeSettings(const Params& params) {
  TestSettings s;
  TakeTarget(params.target, &s);
  s.mode = params.mode;
  s.threadcount = params.threadcount;
  s.timeout = params.timeout;
  s.duration = params.duration;
  s.interface = FieldText(params.interface);
  s.sendwin = params.sendwin;
  s.recvwin = params.recvwin;
  s.bandwidth = params.bandwidth;
  return s;
}

}  // namespace

void TestContext::ClearRunFlags() {
  first_data_ = false;
  ended_ = false;
  stop_requested_ = false;
}

bool TestContext::ConfigureDownload(const FtpDownloadParams& params) {
  if (direction_ != Direction::kDownload) return false;
  ClearRunFlags();
  settings_ = TakeSettings(params);
  return true;
}

bool TestContext::ConfigureUpload(const FtpUploadParams& params) {
  if (direction_ != Direction::kUpload) return false;
  ClearRunFlags();
  settings_ = TakeSettings(params);
  settings_.declared_size = upload_.Open(params.mode, FieldText(params.localfile), params.size);
  std::printf("Local file size: %lld bytes.\n", static_cast<long long>(settings_.declared_size));
  std::fflush(stdout);
  return true;
}

void TestContext::Stop(int32_t reason) {
  if (reason != FTP_STOP_REASON_SILENT) {
    int32_t payload = reason;
    RaiseEvent(stopped_event(), &payload);
  }
  stop_requested_ = true;
  ts::MutexLock lock(&group_mu_);
  if (group_ != nullptr) curl_multi_wakeup(group_);
}

void TestContext::BeginRun() {
  run_start_ms_ = xfer::NowMs();
  const size_t count = static_cast<size_t>(std::max(settings_.threadcount, 0));
  {
    ts::MutexLock lock(&sockets_mu_);
    sockets_.assign(count, TransferSockets());
  }
  draining_ = false;
  running_ = true;
  ts::MutexLock lock(&mu_);
  byte_counters_.assign(count, 0.0);
  complete_since_ms_.assign(count, 0);
}

curl_socket_t TestContext::OpenSocket(long index, const curl_sockaddr* address) {
  ts::MutexLock lock(&sockets_mu_);
  // A stop may have cut the connections already: nothing new after it.
  if (stop_requested_) return CURL_SOCKET_BAD;
  const curl_socket_t fd = socket(address->family, address->socktype, address->protocol);
  if (fd == CURL_SOCKET_BAD || index < 0 || static_cast<size_t>(index) >= sockets_.size()) {
    return fd;
  }
  TransferSockets& own = sockets_[static_cast<size_t>(index)];
  (own.control == CURL_SOCKET_BAD ? own.control : own.data) = fd;
  return fd;
}

namespace {

// Bytes written to a TCP socket and not yet acknowledged by its peer (the
// end of the stream counts one).
int64_t SendQueue(curl_socket_t fd) {
  int queued = 0;
  return ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0 ? queued : 0;
}

}  // namespace

int TestContext::CloseSocket(curl_socket_t fd) {
  {
    // Forgotten before it is closed: its number may be reused at once.
    ts::MutexLock lock(&sockets_mu_);
    for (TransferSockets& own : sockets_) {
      if (own.control == fd) own.control = CURL_SOCKET_BAD;
      if (own.data == fd) {
        own.data = CURL_SOCKET_BAD;
        if (direction_ == Direction::kUpload && !stop_requested_ && SendQueue(fd) > 0) {
          shutdown(fd, SHUT_WR);
          if (own.closing != CURL_SOCKET_BAD) close(own.closing);
          own.closing = fd;
          return 0;
        }
      }
    }
  }
  return close(fd);
}

int64_t TestContext::Unacknowledged(long index) {
  ts::MutexLock lock(&sockets_mu_);
  if (index < 0 || static_cast<size_t>(index) >= sockets_.size()) return 0;
  TransferSockets& own = sockets_[static_cast<size_t>(index)];
  if (own.data != CURL_SOCKET_BAD) return SendQueue(own.data);
  if (own.closing == CURL_SOCKET_BAD) return 0;
  const int64_t queued = SendQueue(own.closing);
  if (queued == 0) {
    close(own.closing);
    own.closing = CURL_SOCKET_BAD;
  }
  // The end of the stream is no data byte.
  return std::max<int64_t>(queued - 1, 0);
}

void TestContext::CloseLingering() {
  ts::MutexLock lock(&sockets_mu_);
  for (TransferSockets& own : sockets_) {
    if (own.closing != CURL_SOCKET_BAD) close(own.closing);
    own.closing = CURL_SOCKET_BAD;
  }
}

int32_t TestContext::TransferDone(long index, int32_t result, long reply, int64_t uploaded) {
  if (direction_ != Direction::kUpload) return result;
  const bool confirmed = reply == 226 || reply == 250;
  if (confirmed && index >= 0) {
    ts::MutexLock lock(&mu_);
    if (static_cast<size_t>(index) < byte_counters_.size()) {
      byte_counters_[static_cast<size_t>(index)] = static_cast<double>(uploaded);
    }
  }
  // The test's end gave it no more data than it had sent: a file shorter
  // than declared, as an abort at the end would leave, but whole.
  if (confirmed && result == CURLE_PARTIAL_FILE && ended_) return CURLE_ABORTED_BY_CALLBACK;
  return result;
}

void TestContext::FinishUpload() {
  if (direction_ != Direction::kUpload || !first_data_) return;
  bool complete = draining_;
  draining_ = false;
  {
    ts::MutexLock lock(&mu_);
    // Every transfer finished before the acknowledged bytes showed the
    // total at a notice: the final counts decide.
    if (!complete && !ended_ && !stop_requested_) {
      complete = last_total_ > 0 && SumLocked() >= last_total_;
    }
    if (!complete) return;
    ReportLocked(xfer::NowMs());
    ended_ = true;
  }
  RaiseEvent(FTP_EVENT_COMPLETE, nullptr);
}

void TestContext::CutConnections() {
  ts::MutexLock lock(&sockets_mu_);
  for (const TransferSockets& own : sockets_) {
    for (curl_socket_t fd : {own.control, own.data, own.closing}) {
      if (fd != CURL_SOCKET_BAD) shutdown(fd, SHUT_RDWR);
    }
  }
}

void TestContext::SetGroup(CURLM* group) {
  ts::MutexLock lock(&group_mu_);
  group_ = group;
}

void TestContext::EndRun() {
  CloseLingering();
  upload_.Close();
  finished_ = true;
  running_ = false;
}

int32_t TestContext::Forward(int32_t code, void* payload) {
  return on_event_ != nullptr ? on_event_(user_data_, code, payload) : 0;
}

void TestContext::RaiseEvent(int32_t code, void* payload) { Forward(code, payload); }

int32_t TestContext::OnProgress(int64_t download_total, int64_t downloaded, int64_t upload_total,
                                int64_t uploaded, long index) {
  const bool upload = direction_ == Direction::kUpload;
  // An upload counts what its peer has acknowledged: bytes that libcurl
  // has sent but that wait in the socket (or on the way) have not reached
  // the server, and an end would lose them.
  const int64_t own =
      upload ? std::max<int64_t>(uploaded - (uploaded > 0 ? Unacknowledged(index) : 0), 0)
             : downloaded;
  int64_t total = 0;
  int64_t sum = 0;
  {
    ts::MutexLock lock(&mu_);
    const bool counted = index >= 0 && static_cast<size_t>(index) < byte_counters_.size();
    // A complete transfer in its grace after the end: libcurl's later
    // notices (its QUIT wait gives zeros) change none of its figures; an
    // upload's acknowledged bytes still grow as its last data arrives.
    if (index >= 0 && static_cast<size_t>(index) < complete_since_ms_.size()) {
      int64_t& since = complete_since_ms_[static_cast<size_t>(index)];
      if (since != 0) {
        if (upload && counted) {
          double& counter = byte_counters_[static_cast<size_t>(index)];
          counter = std::max(counter, static_cast<double>(own));
          // At a size end its grace for the final reply begins once all
          // it sent has arrived (the run's ceiling and a stop still end
          // it).
          if (draining_ && own < uploaded && !stop_requested_) since = xfer::NowMs();
        }
        return xfer::NowMs() - since < kCompleteGraceMs ? 0 : -2;
      }
    }
    if (counted) byte_counters_[static_cast<size_t>(index)] = static_cast<double>(own);
    last_total_ = upload ? upload_total : download_total;
    total = last_total_;
    sum = SumLocked();
  }
  // Size not known yet: the clock has not started. A stop still ends the
  // transfer (a download of unknown size would otherwise run as long as the
  // server sends); the run's ceiling (PastCeiling) ends it in any case.
  if (total == 0) return stop_requested_ ? -2 : 0;
  // Once an upload has reached its total size every transfer's data is
  // complete: it has no more to send, and ends its file cleanly.
  const bool complete = own >= total || (draining_ && !stop_requested_);
  if (ended_) return LastNoticeOrAbort(index, complete);

  const int64_t now = xfer::NowMs();
  bool completed = false;
  if (!first_data_) {
    RaiseEvent(FTP_EVENT_FIRST_DATA, nullptr);
    {
      // The times are in place before the monitor can see the flag.
      ts::MutexLock lock(&mu_);
      now_ms_ = now;
      start_ms_ = now;
      last_report_ms_ = xfer::NowMs();
    }
    first_data_ = true;
  } else if (sum >= total) {
    if (upload) {
      // The transfers deliver what they hold first; FinishUpload reports.
      ended_ = true;
      draining_ = true;
      return stop_requested_ ? -2 : LastNoticeOrAbort(index, true);
    }
    {
      ts::MutexLock lock(&mu_);
      ReportLocked(xfer::NowMs());
      ended_ = true;  // no periodic report after the final one
    }
    RaiseEvent(FTP_EVENT_COMPLETE, nullptr);
    completed = true;
  }

  if (stop_requested_) {
    Report();
    return LastNoticeOrAbort(index, complete);
  }
  // A test that just completed raises no second end event, even when its
  // time limit passed in the same notice.
  if (completed) return LastNoticeOrAbort(index, complete);

  int64_t start = 0;
  {
    ts::MutexLock lock(&mu_);
    now_ms_ = now;
    start = start_ms_;
  }
  const int64_t limit_ms = 1000LL * (time_based() ? settings_.duration : settings_.timeout);
  if (now - start < limit_ms) return 0;

  {
    ts::MutexLock lock(&mu_);
    ReportLocked(xfer::NowMs());
    ended_ = true;
  }
  RaiseEndEvent();
  return -2;
}

int32_t TestContext::LastNoticeOrAbort(long index, bool complete) {
  // A transfer that has moved all its bytes goes on for a short while:
  // libcurl then ends its data connection cleanly (the server's copy of an
  // upload is whole) and waits for the server's final reply, and later for
  // the answer to QUIT. Those waits call the progress function once a
  // second, and that notice, past kCompleteGraceMs, aborts the transfer, so
  // a server that withholds its reply holds the run for about a second, not
  // for libcurl's 60 s or 120 s.
  if (!complete || index < 0) return -2;
  const int64_t now = xfer::NowMs();
  ts::MutexLock lock(&mu_);
  if (static_cast<size_t>(index) >= complete_since_ms_.size()) return -2;
  int64_t& since = complete_since_ms_[static_cast<size_t>(index)];
  if (since == 0) since = now;
  return now - since < kCompleteGraceMs ? 0 : -2;
}

void TestContext::RaiseEndEvent() {
  if (time_based() && first_data_) {
    RaiseEvent(FTP_EVENT_COMPLETE, nullptr);
  } else {
    int32_t reason = FTP_STOP_REASON_TIMEOUT;
    RaiseEvent(stopped_event(), &reason);
  }
}

int64_t TestContext::CeilingMs() const {
  const int64_t limit_ms = 1000LL * (time_based() ? settings_.duration : settings_.timeout);
  return run_start_ms_ + limit_ms + kCeilingGraceMs;
}

int64_t TestContext::MsToCeiling() const {
  return std::max<int64_t>(CeilingMs() - xfer::NowMs(), 1);
}

bool TestContext::PastCeiling() {
  if (xfer::NowMs() < CeilingMs()) return false;
  if (!ended_ && !stop_requested_) {
    {
      ts::MutexLock lock(&mu_);
      if (first_data_) ReportLocked(xfer::NowMs());
      ended_ = true;
    }
    RaiseEndEvent();
  }
  return true;
}

int64_t TestContext::SumLocked() const {
  // Added in index order in double precision, truncated after each addition.
  int64_t sum = 0;
  for (double bytes : byte_counters_) sum = static_cast<int64_t>(static_cast<double>(sum) + bytes);
  return sum;
}

void TestContext::Report() {
  ts::MutexLock lock(&mu_);
  ReportLocked(xfer::NowMs());
}

void TestContext::ReportLocked(int64_t now) {
  now_ms_ = now;
  const int64_t sum = SumLocked();
  if (on_report_ != nullptr) {
    on_report_(user_data_, sum, last_total_, static_cast<int32_t>(now - last_report_ms_));
  }
  last_report_ms_ = now;
  ++report_counter_;
}

void* TestContext::MonitorMain(void* arg) {
  static_cast<TestContext*>(arg)->Monitor();
  return nullptr;
}

void TestContext::Monitor() {
  ReportUntilEnd();
  // Past the end the run may still wait for the server (a final reply);
  // a stop request must end that too.
  while (!stop_requested_ && !finished_) xfer::SleepMs(kMonitorPollMs);
  if (!stop_requested_ || !running_) return;
  const int64_t until = xfer::NowMs() + kStopGraceMs;
  while (running_ && xfer::NowMs() < until) xfer::SleepMs(kMonitorPollMs);
  if (running_) CutConnections();
}

void TestContext::ReportUntilEnd() {
  while (!first_data_) {
    xfer::SleepMs(kMonitorPollMs);
    if (stop_requested_ || finished_) return;
  }
  while (first_data_ && !ended_) {
    {
      ts::MutexLock lock(&mu_);
      const int64_t now = xfer::NowMs();
      now_ms_ = now;
      if (!ended_ && now - start_ms_ >= kReportPeriodMs * report_counter_) ReportLocked(now);
    }
    if (stop_requested_ || finished_) return;
    xfer::SleepMs(kMonitorPollMs);
  }
}

}  // namespace ftp
