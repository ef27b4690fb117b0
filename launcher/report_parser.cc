#include "launcher/report_parser.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>

#include "engine/records/result_records.h"
#include "logging/ts_print.h"

namespace launcher {
namespace {

// The run's report target and the working copy of the line being parsed.
ReportCallback g_sendreport = nullptr;
int32_t g_user = 0;
char g_value[1024];

// Matches the literal `lit` at *p; advances past it on success.
bool Literal(const char** p, const char* lit) {
  size_t n = strlen(lit);
  if (strncmp(*p, lit, n) != 0) return false;
  *p += n;
  return true;
}

// scanf's %d / %lld: optional blanks, optional sign, at least one digit.
// Clamped to [lo, hi]. Advances past what it read on success.
bool Number(const char** p, int64_t lo, int64_t hi, int64_t* out) {
  const char* s = *p;
  while (isspace(static_cast<unsigned char>(*s))) ++s;
  bool negative = false;
  if (*s == '+' || *s == '-') negative = (*s++ == '-');
  if (!isdigit(static_cast<unsigned char>(*s))) return false;
  // Accumulate toward the limit of the sign so INT64_MIN is representable.
  const int64_t limit = negative ? lo : hi;
  int64_t value = 0;
  bool clamped = false;
  for (; isdigit(static_cast<unsigned char>(*s)); ++s) {
    const int digit = *s - '0';
    if (clamped) continue;
    if (!negative && value > (limit - digit) / 10) {
      clamped = true;
    } else if (negative && value < (limit + digit) / 10) {
      clamped = true;
    } else {
      value = value * 10 + (negative ? -digit : digit);
    }
  }
  *out = clamped ? limit : value;
  *p = s;
  return true;
}

bool Int32(const char** p, int32_t* out) {
  int64_t v = 0;
  if (!Number(p, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), &v)) {
    return false;
  }
  *out = static_cast<int32_t>(v);
  return true;
}

bool Int64(const char** p, int64_t* out) {
  return Number(p, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), out);
}

template <typename Record>
int32_t Call(ReportCallback report, int32_t kind, const Record& record, int32_t user,
             int32_t* callback_result) {
  int32_t result = report != nullptr ? report(kind, &record, user) : 0;
  if (callback_result != nullptr) *callback_result = result;
  return kind;
}

}  // namespace

ResultLine ScanResultLine(const char* text) {
  ResultLine line;
  const char* p = text;
  if (p == nullptr) return line;
  // Each step runs only when all before it matched, as in scanf.
  Literal(&p, "tstp::") && Int32(&p, &line.kind) && Literal(&p, "::") && Int64(&p, &line.speed) &&
      Literal(&p, "::") && Int32(&p, &line.ms) && Literal(&p, "::") &&
      Int64(&p, &line.averageSpeed) && Literal(&p, "::") && Int32(&p, &line.totalMs);
  return line;
}

int32_t DeliverResultLine(const ResultLine& line, ReportCallback report, int32_t user,
                          int32_t* callback_result) {
  switch (line.kind) {
    case kResultDownloadProgress: {
      DownloadProgressReport r;
      memset(&r, 0, sizeof(r));
      r.intervalSpeed = line.speed;
      r.intervalMs = line.ms;
      r.averageSpeed = line.averageSpeed;
      r.totalMs = line.totalMs;
      return Call(report, line.kind, r, user, callback_result);
    }
    case kResultDownloadFinal: {
      DownloadFinalReport r;
      memset(&r, 0, sizeof(r));
      r.averageSpeed = line.averageSpeed;
      r.durationMs = line.totalMs;
      return Call(report, line.kind, r, user, callback_result);
    }
    case kResultUploadProgress: {
      UploadProgressReport r;
      memset(&r, 0, sizeof(r));
      UploadProgressHead head;
      memset(&head, 0, sizeof(head));
      head.intervalSpeed = line.speed;
      head.intervalMs = line.ms;
      head.averageSpeed = line.averageSpeed;
      head.totalMs = line.totalMs;
      r.first = head;
      r.second = head;
      return Call(report, line.kind, r, user, callback_result);
    }
    case kResultUploadFinal: {
      UploadFinalReport r;
      memset(&r, 0, sizeof(r));
      r.averageSpeed = r.averageSpeed2 = line.averageSpeed;
      r.durationMs = r.durationMs2 = line.totalMs;
      return Call(report, line.kind, r, user, callback_result);
    }
    default: return 0;
  }
}

void SetReportTarget(ReportCallback report, int32_t user) {
  g_sendreport = report;
  g_user = user;
}

int32_t ParseReport(const char* line, int length) {
  memset(g_value, 0, sizeof(g_value));
  if (line != nullptr && length > 0) {
    size_t n = std::min(static_cast<size_t>(length), sizeof(g_value) - 1);
    memcpy(g_value, line, n);
  }
  int32_t callback_result = 0;
  int32_t kind = DeliverResultLine(ScanResultLine(g_value), g_sendreport, g_user, &callback_result);
  if (kind != 0 && callback_result == -1) TSPrint("EUdpStopType_UserStop\n");
  return kind;
}

}  // namespace launcher
