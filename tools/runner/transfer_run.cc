#include "tools/runner/transfer_run.h"

#include "engine/base/ts_clock.h"

namespace runner {

void TransferRun::Begin(TestResult* r, ProgressLine* p) {
  ts::MutexLock lock(&mutex);
  result = r;
  progress = p;
  firstDataMs = 0;
  lastBytes = 0;
  ended = false;
}

Sample TransferRun::SampleLocked(int64_t total, int32_t interval_ms) {
  int64_t now = getTimeMs();
  // The first report starts the clock, so its elapsed time and average are both 0.
  if (firstDataMs == 0) firstDataMs = now;
  Sample s;
  s.elapsedSec = static_cast<double>(now - firstDataMs) / 1000.0;
  s.totalBytes = total;
  // Bits per millisecond over 1000 are Mbit/s: 1250000 new bytes in 1000 ms give 10.
  s.mbps =
      interval_ms > 0 ? static_cast<double>(total - lastBytes) * 8.0 / interval_ms / 1000.0 : 0;
  s.averageMbps = s.elapsedSec > 0 ? static_cast<double>(total) * 8.0 / s.elapsedSec / 1e6 : 0;
  lastBytes = total;
  return s;
}

void TransferRun::RecordLocked(const Sample& s) {
  // A report that closes the transfer within half a second of the last one
  // is no second of its own (it would show as one without data, or as a
  // rate over a few ms): it joins the last one.
  std::vector<Sample>& samples = result->samples;
  if (!samples.empty() && s.elapsedSec - samples.back().elapsedSec < 0.5) {
    const Sample before = samples.size() > 1 ? samples[samples.size() - 2] : Sample();
    Sample& last = samples.back();
    const double seconds = s.elapsedSec - before.elapsedSec;
    if (seconds > 0)
      last.mbps = static_cast<double>(s.totalBytes - before.totalBytes) * 8.0 / seconds / 1e6;
    last.elapsedSec = s.elapsedSec;
    last.totalBytes = s.totalBytes;
    last.averageMbps = s.averageMbps;
    return;
  }
  samples.push_back(s);
  progress->Update(result->name, s.elapsedSec, result->plan.timeSec, s.mbps, s.averageMbps);
}

}  // namespace runner
