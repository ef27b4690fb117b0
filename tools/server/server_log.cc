/*
 * Turns printf-style calls into single lines on standard error and drops those that exceed a token
 * budget. A call passes the debug switch, then the session's bucket if it has one, then the global
 * bucket, and is formatted only after that. So a line its session refuses costs no global token,
 * while one the global bucket refuses has already cost its session a token. Global refusals are
 * counted until FlushSuppressed reports them.
 */
#include "tools/server/server_log.h"

#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sstream>

#include "platform/mutex.h"

namespace server {
namespace {

std::atomic<bool> g_json{false};
std::atomic<bool> g_debug{false};

// A burst is the bucket's size in lines, a rate its refill in lines per second: an empty global
// bucket is full again after 500 / 50 = 10 s, a session's after 15 s. LogBudget starts tokens_ at
// 30 in the header, so change that together with kSessionBurst.
constexpr double kGlobalBurst = 500, kGlobalRate = 50;
constexpr double kSessionBurst = 30, kSessionRate = 2;

// The whole server's budget.
ts::Mutex g_budget_mutex;
double g_tokens GUARDED_BY(g_budget_mutex) = kGlobalBurst;
int64_t g_last_ms GUARDED_BY(g_budget_mutex) = 0;
int64_t g_suppressed GUARDED_BY(g_budget_mutex) = 0;

// Monotonic, so setting the system clock can neither fill nor starve a bucket.
int64_t MonoMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Refills `tokens` for the time since `last_ms` and takes one if there is.
bool TakeToken(double* tokens, int64_t* last_ms, int64_t now_ms, double burst, double rate) {
  // A last_ms of 0 marks a bucket not used yet, which keeps its starting tokens. Otherwise, at 2 a
  // second, 0.5 tokens become 1.5 after 500 ms: one is taken and 0.5 stays.
  if (*last_ms != 0) *tokens = std::min(burst, *tokens + (now_ms - *last_ms) / 1000.0 * rate);
  *last_ms = now_ms;
  // The time was moved on before this refusal, so no interval is credited twice; the fraction
  // gained stays in the bucket.
  if (*tokens < 1) return false;
  *tokens -= 1;
  return true;
}

bool TakeGlobal() EXCLUDES(g_budget_mutex) {
  ts::MutexLock lock(&g_budget_mutex);
  if (TakeToken(&g_tokens, &g_last_ms, MonoMs(), kGlobalBurst, kGlobalRate)) return true;
  ++g_suppressed;
  return false;
}

void AppendQuoted(std::string* out, const std::string& text) {
  out->push_back('"');
  // The unsigned type matters: as signed chars, bytes from 0x80 up would be negative and fall into
  // the control character branch. They are copied unchanged here.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out->push_back('\\');
      out->push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      char esc[8];
      snprintf(esc, sizeof(esc), "\\u%04x", c);
      out->append(esc);
    } else {
      out->push_back(static_cast<char>(c));
    }
  }
  out->push_back('"');
}

bool IsNumber(const std::string& v) {
  // At most 18 characters, sign included, so that the value fits a signed 64-bit integer. Longer
  // digit strings, and forms such as "1.5" or "+5", are written as quoted strings.
  if (v.empty() || v.size() > 18) return false;
  size_t i = v[0] == '-' ? 1 : 0;
  if (i == v.size()) return false;
  for (; i < v.size(); ++i)
    if (!isdigit(static_cast<unsigned char>(v[i]))) return false;
  return true;
}

void AppendField(std::string* out, const std::string& key, const std::string& value) {
  out->push_back(',');
  AppendQuoted(out, key);
  out->push_back(':');
  if (IsNumber(value)) {
    out->append(value);
  } else {
    AppendQuoted(out, value);
  }
}

}  // namespace

void SetLogJson(bool json) { g_json.store(json); }
void SetLogDebug(bool debug) { g_debug.store(debug); }
bool LogDebug() { return g_debug.load(); }

// Counts only what this bucket refuses; a line that passes here and is then refused globally goes
// into g_suppressed instead.
bool LogBudget::Take(int64_t now_ms) {
  if (TakeToken(&tokens_, &last_ms_, now_ms, kSessionBurst, kSessionRate)) return true;
  ++suppressed_;
  return false;
}

int64_t LogBudget::TakeSuppressed() {
  const int64_t n = suppressed_;
  suppressed_ = 0;
  return n;
}

std::string JsonLogLine(const std::string& text, long long wall_ms) {
  time_t secs = static_cast<time_t>(wall_ms / 1000);
  tm utc;
  gmtime_r(&secs, &utc);
  char ts[96];
  snprintf(ts, sizeof(ts), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
           utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
           static_cast<int>(wall_ms % 1000));
  std::string out = "{\"ts\":\"";
  out += ts;
  out += "\",\"msg\":";
  AppendQuoted(&out, text);
  std::istringstream words(text);
  std::string word, previous;
  // Commas on both sides make the search match whole keys: "rate" is not found inside ",maxrate,".
  // The first value of a repeated key is the one kept.
  std::string seen = ",";  // keys already written, a key once
  while (words >> word) {
    size_t eq = word.find('=');
    std::string key, value;
    if (previous == "conn" && IsNumber(word)) {
      key = "conn";
      value = word;
    } else if (eq != std::string::npos && eq > 0) {
      key = word.substr(0, eq);
      // Splits at the first '=', so a value may contain more of them, and "key=" gives an empty
      // string.
      value = word.substr(eq + 1);
    }
    // Must come before the continue below: "conn" has no key of its own, and would otherwise not
    // be remembered when its number follows.
    previous = word;
    if (key.empty() || seen.find("," + key + ",") != std::string::npos) continue;
    seen += key + ",";
    AppendField(&out, key, value);
  }
  out += "}";
  return out;
}

namespace {

void WriteLine(const char* format, va_list args) {
  char text[1024];
  // Longer text is cut to 1023 bytes. Trailing newlines go next, so callers may end their format
  // with one or not.
  vsnprintf(text, sizeof(text), format, args);
  size_t length = strlen(text);
  while (length > 0 && text[length - 1] == '\n') text[--length] = '\0';
  std::string line;
  if (g_json.load()) {
    timeval tv;
    gettimeofday(&tv, nullptr);
    line = JsonLogLine(text, static_cast<long long>(tv.tv_sec) * 1000 + tv.tv_usec / 1000);
  } else {
    line = std::string("varno-server: ") + text;
  }
  line += "\n";
  ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}

// Takes no token, so the notice about suppressed lines gets out even while the global bucket is
// empty.
void WriteFormatted(const char* format, ...) __attribute__((format(printf, 1, 2)));
void WriteFormatted(const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteLine(format, args);
  va_end(args);
}

void LogWithin(LogBudget* budget, bool debug, const char* format, va_list args) {
  // Tested first, so a debug line that is switched off uses no token and is not counted as
  // suppressed.
  if (debug && !LogDebug()) return;
  if (budget != nullptr && !budget->Take(MonoMs())) return;
  if (!TakeGlobal()) return;
  WriteLine(format, args);
}

}  // namespace

void ServerLog(const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogWithin(nullptr, false, format, args);
  va_end(args);
}

void SessionLog(LogBudget* budget, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogWithin(budget, false, format, args);
  va_end(args);
}

void SessionDebug(LogBudget* budget, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogWithin(budget, true, format, args);
  va_end(args);
}

void FlushSuppressed() {
  int64_t n;
  {
    // The count is taken and cleared in one step, and the line is written after unlocking, so a
    // slow standard error does not hold up threads waiting in TakeGlobal.
    ts::MutexLock lock(&g_budget_mutex);
    n = g_suppressed;
    g_suppressed = 0;
  }
  if (n > 0) WriteFormatted("suppressed %lld lines (log rate limit)", static_cast<long long>(n));
}

}  // namespace server
