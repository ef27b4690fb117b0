#include "tools/runner/http_backend.h"

#include <cstring>
#include <memory>

#include "engine/base/ts_clock.h"
#include "platform/mutex.h"
#include "tools/runner/interrupt.h"
#include "tools/runner/library.h"
#include "tools/runner/quiet_stderr.h"
#include "tools/runner/transfer_probe.h"
#include "tools/runner/transfer_run.h"
#include "transfer/http/http_api.h"

namespace runner {
namespace {

// The callbacks run on the HD03 thread and on the library's quality thread.
struct HttpRun : TransferRun {
  int32_t stopReason GUARDED_BY(mutex) = 0;  // of a stopped test
};
HttpRun g_http_run;

int32_t OnEvent(void*, int32_t code, void* payload) {
  ts::MutexLock lock(&g_http_run.mutex);
  if (code == HTTP_EVENT_FIRST_DATA && g_http_run.firstDataMs == 0) {
    g_http_run.firstDataMs = getTimeMs();
  } else if (code == HTTP_EVENT_END) {
    g_http_run.ended = true;
  } else if (code == HTTP_EVENT_STOPPED && payload != nullptr) {
    g_http_run.stopReason = *static_cast<const int32_t*>(payload);
  }
  return 0;
}

void OnQos(void*, int64_t total, int64_t, int32_t interval_ms, double average_mbps) {
  ts::MutexLock lock(&g_http_run.mutex);
  if (g_http_run.result == nullptr) return;
  Sample s = g_http_run.SampleLocked(total, interval_ms);
  // The library's own figure: a trimmed mean of its per-second samples.
  s.averageMbps = average_mbps;
  g_http_run.RecordLocked(s);
}

}  // namespace

TestResult RunHttpTest(const TestPlan& plan, const std::string& lib_dir, ProgressLine* progress) {
  TestResult result;
  result.plan = plan;
  result.name = TestName(plan);
  HttpTestParams p;
  memset(&p, 0, sizeof(p));
  if (plan.url.size() >= sizeof(p.url)) {
    result.error = "the URL is longer than " + std::to_string(sizeof(p.url) - 1) + " bytes";
    return result;
  }
  memcpy(p.url, plan.url.data(), plan.url.size());
  p.mode = 1;  // time-based
  p.mThreadNum = plan.connections;
  p.timeout = plan.timeSec + plan.nodataSec;
  p.duration = plan.timeSec;
  p.connecttimeout = plan.nodataSec;
  // kbit/s of 1024 bits, as the library counts them.
  p.bandwidth = static_cast<int32_t>(plan.cap / 1024);

  std::string path = lib_dir + "/libquillomab.so";
  Library library = LoadLibrary(path, &result.error);
  if (!library) return result;
  auto hd01 = Bind<HD01Function>(library, "HD01");
  auto hd02 = Bind<HD02Function>(library, "HD02");
  auto hd03 = Bind<HD03Function>(library, "HD03");
  auto hd05 = Bind<HD05Function>(library, "HD05");
  if (!hd01 || !hd02 || !hd03 || !hd05) {
    result.error = path + " lacks an entry point";
    return result;
  }
  g_http_run.Begin(&result, progress);
  {
    ts::MutexLock lock(&g_http_run.mutex);
    g_http_run.stopReason = 0;
  }
  QuietStderr quiet;
  HttpTestContext* context = hd01(nullptr, OnEvent, OnQos);
  if (context == nullptr) {
    result.error = "the HTTP library could not create a test";
  } else {
    hd02(context, p);
    auto hd04 = Bind<HD04Function>(library, "HD04");
    StopOnInterrupt stop([hd04, context] {
      if (hd04 != nullptr) hd04(context, 6);
    });
    hd03(context);
    hd05(context);
  }
  progress->Done();
  ts::MutexLock lock(&g_http_run.mutex);
  g_http_run.result = nullptr;
  if (!result.error.empty()) return result;
  if (g_http_run.firstDataMs == 0) {
    const std::string why = ProbeTransferError(plan.url, plan.nodataSec);
    result.error = "no data from " + plan.url + (why.empty() ? "" : ": " + why);
    return result;
  }
  const Sample* last = result.samples.empty() ? nullptr : &result.samples.back();
  result.totalBytes = g_http_run.lastBytes;
  result.durationSec = last != nullptr ? last->elapsedSec : 0;
  result.averageMbps = last != nullptr ? last->averageMbps : 0;
  result.hasFinal = g_http_run.ended;
  if (!result.hasFinal) {
    result.error = g_http_run.stopReason != 0
                       ? "stopped (reason " + std::to_string(g_http_run.stopReason) + ")"
                       : "ended without its final figure";
  }
  return result;
}

}  // namespace runner
