#include "transfer/http/quality_reporter.h"

#include <vector>

#include "logging/silent_print.h"
#include "transfer/common/clock.h"
#include "transfer/http/context.h"
#include "transfer/http/quality_math.h"

namespace http {
namespace {

constexpr int32_t kPassMs = 10;

class QualityReporter {
 public:
  explicit QualityReporter(TestContext& context) : c_(context) {}

  void Run() {
    TSPrint("ReportQoS");
    if (WaitForFirstData()) {
      OnFirstData();
      Measure();
    }
    TSPrint("ReportQoS end");
  }

 private:
  // True once the byte table holds data; false when the wait ends without.
  bool WaitForFirstData() {
    for (;;) {
      if (c_.SumBytes() > 0) return true;
      xfer::SleepMs(kPassMs);
      if (c_.stopped() || c_.Released()) return false;
      // The time-out counts from the start of the run, so a context that
      // waits between HD01, HD02 and HD03 is not given up before its
      // transfers could bring anything.
      const int64_t run_start = c_.runStartMs();
      if (run_start == 0) continue;
      if (!have_settings_) {
        settings_ = c_.Settings();
        have_settings_ = true;
      }
      if (xfer::NowMs() - run_start >= 1000LL * settings_.connect_timeout_s) {
        c_.OfferStatus(kStatusTestOver);
        TSPrint("ReportQoS Connect Timeout");
        c_.MarkStopped();
        return false;
      }
    }
  }

  void OnFirstData() {
    if (!have_settings_) settings_ = c_.Settings();
    latest_reading_ = xfer::NowMs();
    c_.RaiseEvent(HTTP_EVENT_FIRST_DATA, nullptr);
    c_.MarkFirstData();
    first_data_ms_ = latest_reading_;
    latest_report_ms_ = xfer::NowMs();
    TSPrint("bFirstPacketComed true");
  }

  void Measure() {
    while (c_.firstData() && !c_.RunOver()) {
      if (c_.Released()) break;
      latest_reading_ = xfer::NowMs();
      if (latest_reading_ - first_data_ms_ >= 1000LL * report_counter_) Report();
      c_.OfferStatus(EndCheck());
      xfer::SleepMs(kPassMs);
    }
  }

  void Report() {
    latest_reading_ = xfer::NowMs();
    const int64_t total = c_.SumBytes();
    const auto interval = static_cast<int32_t>(latest_reading_ - latest_report_ms_);
    // Each sample covers just the bytes since the previous report: 1250000 more bytes in 1000 ms
    // give 10. The first one starts from 0 and so includes the bytes that ended the wait.
    samples_.push_back(SampleSpeedMbps(total - total_at_report_, interval));
    c_.ReportQos(total, c_.LargestSize(), interval, TrimmedMean(samples_));
    latest_report_ms_ = latest_reading_;
    total_at_report_ = total;
    ++report_counter_;
    TSPrint("qos size:%lld, timems: %d\n", static_cast<long long>(total), interval);
  }

  int32_t EndCheck() {
    // Measured at the pass's latest reading, after any report. With a duration of 3, the pass that
    // reaches 3000 ms reports first and then ends the test.
    const int64_t elapsed = latest_reading_ - first_data_ms_;
    if (settings_.mode == 1) {
      if (elapsed < 1000LL * settings_.duration_s) return kStatusGoOn;
      return End(HTTP_EVENT_END, nullptr);
    }
    const int64_t size = c_.LargestSize();
    // While no size is known (0), only the time-out below can end this mode.
    if (size > 0 && c_.SumBytes() >= size) return End(HTTP_EVENT_END, nullptr);
    if (elapsed >= 1000LL * settings_.timeout_s) {
      int32_t reason = HTTP_STOP_REASON_TIMEOUT;
      return End(HTTP_EVENT_STOPPED, &reason);
    }
    return kStatusGoOn;
  }

  int32_t End(int32_t event, void* payload) {
    c_.RaiseEvent(event, payload);
    c_.MarkEnded();
    return kStatusTestOver;
  }

  TestContext& c_;
  RunSettings settings_;
  bool have_settings_ = false;
  int64_t latest_reading_ = 0;
  int64_t first_data_ms_ = 0;
  int64_t latest_report_ms_ = 0;
  int64_t total_at_report_ = 0;
  int64_t report_counter_ = 1;
  std::vector<double> samples_;
};

}  // namespace

void* QualityThreadMain(void* arg) {
  try {
    QualityReporter(*static_cast<TestContext*>(arg)).Run();
  } catch (...) {
    // Memory exhaustion while keeping samples: stop reporting, keep the process.
    TSPrint("ReportQoS end");
  }
  return nullptr;
}

}  // namespace http
