// Fuzz target for the launcher's result-line parser. Input: one line as
// the engine's output pieces bring it (any bytes, no end mark).
//
// Checked: parseReport copies the exact-size input without reading past it;
// the five numbers agree with a reference scan built on strtoll (blanks, a
// sign, digits, 64-bit values clamped at their limits, 32-bit fields clamped
// to theirs, so overflowing digit runs stay defined); the callback is called
// once with the record of the line's kind, for kinds 1, 2, 3 and 5 only, and
// the record carries exactly the numbers of the line.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "engine/records/result_records.h"
#include "launcher/report_parser.h"

namespace {

void Check(bool condition) {
  if (!condition) abort();
}

// The reference: the line format read step by step with strtoll.
launcher::ResultLine Reference(const char* text) {
  launcher::ResultLine line;
  const char* p = text;
  auto literal = [&p](const char* lit) {
    size_t n = strlen(lit);
    if (strncmp(p, lit, n) != 0) return false;
    p += n;
    return true;
  };
  auto number = [&p](int64_t lo, int64_t hi, int64_t* out) {
    const char* s = p;
    while (isspace(static_cast<unsigned char>(*s))) ++s;
    if (*s == '+' || *s == '-') ++s;
    if (!isdigit(static_cast<unsigned char>(*s))) return false;  // strtoll would take "0x" etc.
    char* end = nullptr;
    errno = 0;
    long long v = strtoll(p, &end, 10);
    if (v < lo) v = lo;
    if (v > hi) v = hi;
    *out = v;
    p = end;
    return true;
  };
  constexpr int64_t kMin32 = std::numeric_limits<int32_t>::min();
  constexpr int64_t kMax32 = std::numeric_limits<int32_t>::max();
  constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();
  int64_t v = 0;
  if (!literal("tstp::") || !number(kMin32, kMax32, &v)) return line;
  line.kind = static_cast<int32_t>(v);
  if (!literal("::") || !number(kMin64, kMax64, &line.speed)) return line;
  if (!literal("::") || !number(kMin32, kMax32, &v)) return line;
  line.ms = static_cast<int32_t>(v);
  if (!literal("::") || !number(kMin64, kMax64, &line.averageSpeed)) return line;
  if (!literal("::") || !number(kMin32, kMax32, &v)) return line;
  line.totalMs = static_cast<int32_t>(v);
  return line;
}

struct Call {
  int count = 0;
  int32_t kind = 0;
  int32_t user = 0;
  launcher::ResultLine seen;
};
Call g_call;

int32_t Receive(int32_t kind, const void* record, int32_t user) {
  Call& c = g_call;
  ++c.count;
  c.kind = kind;
  c.user = user;
  switch (kind) {
    case kResultDownloadProgress: {
      auto* r = static_cast<const DownloadProgressReport*>(record);
      c.seen = {kind, r->intervalSpeed, r->intervalMs, r->averageSpeed, r->totalMs};
      break;
    }
    case kResultDownloadFinal: {
      auto* r = static_cast<const DownloadFinalReport*>(record);
      c.seen = {kind, 0, 0, r->averageSpeed, r->durationMs};
      break;
    }
    case kResultUploadProgress: {
      auto* r = static_cast<const UploadProgressReport*>(record);
      Check(memcmp(&r->first, &r->second, sizeof(r->first)) == 0);
      c.seen = {kind, r->second.intervalSpeed, r->second.intervalMs, r->second.averageSpeed,
                r->second.totalMs};
      break;
    }
    case kResultUploadFinal: {
      auto* r = static_cast<const UploadFinalReport*>(record);
      Check(r->averageSpeed == r->averageSpeed2 && r->durationMs == r->durationMs2);
      c.seen = {kind, 0, 0, r->averageSpeed2, r->durationMs2};
      break;
    }
    default: abort();
  }
  return (user & 1) != 0 ? -1 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  // What the parser sees: the copy in its 1024-byte buffer, cut at the
  // first zero byte.
  std::string copy(text, std::min<size_t>(size, 1023));
  copy = copy.c_str();
  launcher::ResultLine want = Reference(copy.c_str());
  launcher::ResultLine got = launcher::ScanResultLine(copy.c_str());
  Check(got.kind == want.kind && got.speed == want.speed && got.ms == want.ms &&
        got.averageSpeed == want.averageSpeed && got.totalMs == want.totalMs);

  const int32_t user = static_cast<int32_t>(size);
  g_call = Call();
  launcher::SetReportTarget(Receive, user);
  int32_t kind = launcher::ParseReport(text, static_cast<int>(size));
  const bool known = want.kind == 1 || want.kind == 2 || want.kind == 3 || want.kind == 5;
  Check(kind == (known ? want.kind : 0));
  Check(g_call.count == (known ? 1 : 0));
  if (known) {
    Check(g_call.kind == want.kind && g_call.user == user);
    const bool final_kind = want.kind == 2 || want.kind == 5;
    Check(g_call.seen.speed == (final_kind ? 0 : want.speed));
    Check(g_call.seen.ms == (final_kind ? 0 : want.ms));
    Check(g_call.seen.averageSpeed == want.averageSpeed && g_call.seen.totalMs == want.totalMs);
  }
  launcher::SetReportTarget(nullptr, 0);
  return 0;
}
