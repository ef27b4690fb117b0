#include "transfer/http/context.h"

#include <cstring>

#include "logging/silent_print.h"
#include "transfer/common/clock.h"
#include "transfer/http/quality_reporter.h"
#include "transfer/http/transfer_run.h"

namespace http {
namespace {

// Text of a fixed-width record field: up to the first zero or the width.
std::string FieldText(const char* field, size_t width) {
  // A field filled to its full width has no zero byte, so the width bounds the scan: 32 non-zero
  // bytes in bind_ip give a 32-character string.
  return std::string(field, strnlen(field, width));
}

}  // namespace

TestContext::TestContext(void* user_data, HttpEventCallback on_event, HttpQosCallback on_qos)
    : user_data_(user_data), on_event_(on_event), on_qos_(on_qos) {}

// The thread works on this object, so it must have ended before the members are destroyed.
TestContext::~TestContext() { JoinQualityThread(); }

void TestContext::Start() {
  quality_thread_ = std::make_unique<xfer::ThreadCell>();
  xfer::StartThread(quality_thread_.get(), &QualityThreadMain, this);
}

void TestContext::Configure(const HttpTestParams& params) {
  first_data_ = false;
  ended_ = false;
  stopped_ = false;
  status_ = kStatusGoOn;
  RunSettings s;
  s.url = FieldText(params.url, sizeof(params.url));
  s.bind_ip = FieldText(params.bind_ip, sizeof(params.bind_ip));
  s.mode = params.mode;
  s.thread_count = params.mThreadNum;
  s.timeout_s = params.timeout;
  s.duration_s = params.duration;
  s.connect_timeout_s = params.connecttimeout;
  s.send_window = params.sendwin != 0 ? params.sendwin : kDefaultWindow;
  s.recv_window = params.recvwin != 0 ? params.recvwin : kDefaultWindow;
  s.bandwidth_kbps = params.bandwidth;
  s.configured = true;
  {
    ts::MutexLock lock(&mutex_);
    largest_size_ = 0;
    settings_ = s;
  }
  TSPrint("send winsize: %d\n", s.send_window);
  TSPrint("recv winsize: %d\n", s.recv_window);
  TSPrint("bind_ip: %s\n", s.bind_ip.c_str());
  TSPrint("url: %s\n", s.url.c_str());
  TSPrint("mThreadNum: %d\n", s.thread_count);
}

int32_t TestContext::Run() {
  {
    ts::MutexLock lock(&mutex_);
    bytes_.clear();
  }
  // Counted from here: the quality thread's connect time-out applies once
  // transfers can bring data.
  run_start_ms_ = xfer::NowMs();
  return RunTransfers(*this);
}

void TestContext::Stop(int32_t reason) {
  status_ = kStatusStopRequested;
  if (reason != HTTP_STOP_REASON_SILENT) RaiseEvent(HTTP_EVENT_STOPPED, &reason);
  stopped_ = true;
}

void TestContext::JoinQualityThread() {
  if (!quality_thread_) return;
  closing_ = true;
  xfer::JoinThread(quality_thread_.get());
  quality_thread_.reset();
}

RunSettings TestContext::Settings() const {
  ts::MutexLock lock(&mutex_);
  return settings_;
}

int32_t TestContext::RaiseEvent(int32_t code, void* payload) const {
  return on_event_ != nullptr ? on_event_(user_data_, code, payload) : 0;
}

void TestContext::ReportQos(int64_t total, int64_t size, int32_t interval_ms,
                            double average_mbps) const {
  if (on_qos_ != nullptr) on_qos_(user_data_, total, size, interval_ms, average_mbps);
}

int32_t TestContext::OnProgress(long index, int64_t download_total, int64_t downloaded) {
  {
    ts::MutexLock lock(&mutex_);
    if (index >= 0 && static_cast<size_t>(index) < bytes_.size()) {
      bytes_[index] = static_cast<double>(downloaded);
    }
    if (download_total > largest_size_) largest_size_ = download_total;
  }
  return status_.load();
}

void TestContext::AddTransfer(long index) {
  if (index < 0) return;
  ts::MutexLock lock(&mutex_);
  // Indices are handed out in order, so the table only ever grows by one;
  // entries in between (none in practice) read as -1: never started.
  if (static_cast<size_t>(index) >= bytes_.size()) bytes_.resize(index + 1, -1.0);
  bytes_[index] = 0;
}

void TestContext::SetRemoteAddress(const char* text) {
  ts::MutexLock lock(&mutex_);
  std::memset(remote_address_, 0, sizeof(remote_address_));
  if (text != nullptr) std::strncpy(remote_address_, text, sizeof(remote_address_) - 1);
}

const char* TestContext::RemoteAddress() const {
  thread_local char copy[sizeof(remote_address_)];
  ts::MutexLock lock(&mutex_);
  std::memcpy(copy, remote_address_, sizeof(copy));
  return copy;
}

int64_t TestContext::SumBytes() const {
  ts::MutexLock lock(&mutex_);
  int64_t sum = 0;
  for (double bytes : bytes_) {
    if (bytes > 0) sum = static_cast<int64_t>(static_cast<double>(sum) + bytes);
  }
  return sum;
}

int64_t TestContext::LargestSize() const {
  ts::MutexLock lock(&mutex_);
  return largest_size_;
}

double TestContext::BytesOf(long index) const {
  ts::MutexLock lock(&mutex_);
  if (index < 0 || static_cast<size_t>(index) >= bytes_.size()) return -1;
  return bytes_[index];
}

size_t TestContext::TransferCount() const {
  ts::MutexLock lock(&mutex_);
  return bytes_.size();
}

void TestContext::OfferStatus(int32_t value) {
  if (value == kStatusGoOn) return;
  int32_t expected = kStatusGoOn;
  // After a stop has stored -1, offering -2 fails the comparison and leaves -1.
  status_.compare_exchange_strong(expected, value);
}

}  // namespace http
