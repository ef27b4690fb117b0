/*
 * Derives speeds, loss and jitter figures from the interval and total blocks of a record, fills
 * the report structs with them, and formats a report as one text line. The small helpers at the
 * top fix how raw counters are interpreted, so the four Make functions agree on signs and
 * rounding. FormatResultLine picks the struct type from the kind alone, and PrintingSink writes
 * whatever line it returns.
 */
#include "engine/core/results.h"

#include <cstdio>
#include <cstring>

namespace engine {

// The record's counters are read as signed values, as the server means them.
static int64_t Bytes(const wire::QosBlock& b) { return static_cast<int64_t>(b.bytes); }
// A duration of 0x80000000 or more becomes negative here, and both speed functions then return 0.
static int32_t Ms(const wire::QosBlock& b) { return static_cast<int32_t>(b.durationMs); }
static int32_t Lost(const wire::QosBlock& b) { return static_cast<int32_t>(b.lost); }
static int32_t Packets(const wire::QosBlock& b) { return static_cast<int32_t>(b.packets); }
// Subtracting as unsigned keeps wraparound defined. 7 packets with 3 lost give 4; 3 packets with 7
// lost give -4, so the result can be negative.
static int32_t Received(const wire::QosBlock& b) {
  return static_cast<int32_t>(static_cast<uint32_t>(b.packets) - static_cast<uint32_t>(b.lost));
}
// A jitter of 3 becomes 300. The unsigned multiplication wraps for huge values, where a signed one
// would be undefined.
static int32_t Jitter100(const wire::QosBlock& b) {
  return static_cast<int32_t>(static_cast<uint32_t>(b.jitter) * 100u);
}

// Float-to-integer conversions saturate instead of invoking undefined
// behaviour when a hostile record asks for an absurd speed.
static int64_t ToInt64(double v) {
  if (!(v == v)) return 0;  // NaN
  // As a double this constant rounds up to 2^63, which int64_t cannot hold, hence >= rather than
  // >.
  if (v >= 9223372036854775807.0) return INT64_MAX;
  if (v <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(v);
}

int64_t IntervalSpeed(const wire::QosBlock& b) {
  float seconds = static_cast<float>(static_cast<double>(Ms(b)) / 1000.0);
  if (!(seconds > 0.0f)) return 0;
  // 125000 bytes in 1000 ms give 125000 / 1.0 * 8 = 1000000. A float holds 24 significant bits, so
  // byte counts above 16777216 may be rounded before the division, and the result can differ from
  // AverageSpeed for the same block.
  float speed = static_cast<float>(Bytes(b)) / seconds * 8.0f;
  return ToInt64(speed);
}

int64_t AverageSpeed(const wire::QosBlock& b) {
  if (Ms(b) <= 0) return 0;
  return ToInt64(static_cast<double>(Bytes(b)) / (static_cast<double>(Ms(b)) / 1000.0) * 8.0);
}

// 3 lost of 7 packets is 42.86 percent and becomes 42. The result is not limited to 0..100,
// because the record's counters are not checked against each other.
int32_t LossPercent(const wire::QosBlock& b) {
  if (Packets(b) <= 0) return 0;
  double percent = static_cast<double>(Lost(b)) * 100.0 / static_cast<double>(Packets(b));
  // Reached when the loss dwarfs the packet count: 2000000000 lost of 1 packet would be
  // 200000000000 percent, too large for the int32_t cast.
  if (percent >= 2147483647.0) return INT32_MAX;
  if (percent <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(percent);
}

DownloadProgressReport MakeDownloadProgress(const wire::QosRecord& r) {
  DownloadProgressReport p;
  // Any field not assigned below reads as zero instead of an indeterminate value.
  memset(&p, 0, sizeof(p));
  p.intervalReceived = Received(r.interval);
  p.intervalMs = Ms(r.interval);
  p.intervalBytes = Bytes(r.interval);
  p.intervalSpeed = IntervalSpeed(r.interval);
  p.intervalLost = Lost(r.interval);
  p.intervalLossPercent = LossPercent(r.interval);
  p.intervalDelay = r.interval.delay;
  p.intervalJitter100 = Jitter100(r.interval);
  p.totalMs = Ms(r.total);
  p.totalBytes = Bytes(r.total);
  p.averageSpeed = AverageSpeed(r.total);
  return p;
}

UploadProgressReport MakeUploadProgress(const wire::QosRecord& r) {
  UploadProgressReport p;
  memset(&p, 0, sizeof(p));
  p.first.intervalReceived = Received(r.interval);
  p.first.intervalMs = Ms(r.interval);
  p.first.intervalBytes = Bytes(r.interval);
  p.first.intervalSpeed = IntervalSpeed(r.interval);
  p.first.totalMs = Ms(r.total);
  p.first.totalBytes = Bytes(r.total);
  p.first.averageSpeed = AverageSpeed(r.total);
  // Both halves carry the same figures, and FormatResultLine reads the second, so the copy has to
  // come after the first is complete.
  p.second = p.first;
  p.intervalJitter100 = Jitter100(r.interval);
  p.intervalLost = Lost(r.interval);
  p.intervalLossPercent = LossPercent(r.interval);
  p.totalJitter100 = Jitter100(r.total);
  p.totalLost = Lost(r.total);
  p.totalLossPercent = LossPercent(r.total);
  return p;
}

DownloadFinalReport MakeDownloadFinal(const wire::QosRecord& r) {
  DownloadFinalReport f;
  memset(&f, 0, sizeof(f));
  f.durationMs = Ms(r.total);
  f.received = Received(r.total);
  f.bytes = Bytes(r.total);
  f.averageSpeed = AverageSpeed(r.total);
  f.lost = Lost(r.total);
  f.lossPercent = LossPercent(r.total);
  f.jitter100 = Jitter100(r.total);
  return f;
}

UploadFinalReport MakeUploadFinal(const wire::QosRecord& r) {
  UploadFinalReport f;
  memset(&f, 0, sizeof(f));
  f.durationMs = Ms(r.total);
  f.bytes = Bytes(r.total);
  f.averageSpeed = AverageSpeed(r.total);
  // FormatResultLine prints the speed and duration fields ending in 2, so a change to the figures
  // above must reach these copies too.
  f.durationMs2 = f.durationMs;
  f.bytes2 = f.bytes;
  f.averageSpeed2 = f.averageSpeed;
  f.received = Received(r.total);
  f.lost = Lost(r.total);
  f.lossPercent = LossPercent(r.total);
  f.jitter100 = Jitter100(r.total);
  f.received2 = f.received;
  return f;
}

// The caller must pass the struct that belongs to the kind, since the cast is not checked.
size_t FormatResultLine(int kind, const void* report, char* out, size_t size) {
  if (report == nullptr || size == 0) return 0;
  long long speed = 0, average = 0;
  int ms = 0, total_ms = 0;
  switch (kind) {
    case kResultDownloadProgress: {
      const auto* p = static_cast<const DownloadProgressReport*>(report);
      speed = p->intervalSpeed;
      ms = p->intervalMs;
      average = p->averageSpeed;
      total_ms = p->totalMs;
      break;
    }
    case kResultDownloadFinal: {
      const auto* f = static_cast<const DownloadFinalReport*>(report);
      // A final report has one speed and one duration, so each fills both its interval and its
      // total place in the line.
      speed = average = f->averageSpeed;
      ms = total_ms = f->durationMs;
      break;
    }
    case kResultUploadProgress: {
      const auto* p = static_cast<const UploadProgressReport*>(report);
      speed = p->second.intervalSpeed;
      ms = p->second.intervalMs;
      average = p->second.averageSpeed;
      total_ms = p->second.totalMs;
      break;
    }
    case kResultUploadFinal: {
      const auto* f = static_cast<const UploadFinalReport*>(report);
      speed = average = f->averageSpeed2;
      ms = total_ms = f->durationMs2;
      break;
    }
    default: return 0;
  }
  int n = snprintf(out, size, "tstp::%d::%lld::%d::%lld::%d\n", kind, speed, ms, average, total_ms);
  // snprintf returns the length it needed without the terminator, so n equal to size already means
  // a truncated line. Such a line is dropped whole.
  if (n < 0 || static_cast<size_t>(n) >= size) return 0;
  return static_cast<size_t>(n);
}

int PrintingSink(int kind, const void* report, int /*user*/) {
  // Even with every number at its widest the line stays below 100 characters, so it fits.
  char line[160];
  size_t length = FormatResultLine(kind, report, line, sizeof(line));
  if (length == 0) return 0;
  fwrite(line, 1, length, stdout);
  fflush(stdout);
  return 0;
}

}  // namespace engine
