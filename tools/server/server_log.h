// The server's log on standard error: one line per event. Text lines read
// "varno-server: conn 3 udp-download rate=2500000 ..."; with --log-format
// json every line is one JSON object instead:
//   {"ts":"2026-12-18T01:02:03.456Z","msg":"conn 3 udp-download rate=...",
//    "conn":3,"rate":2500000,...}
// where "conn N" and every key=value word of the text become fields
// (numbers unquoted), so log collectors can filter without parsing texts.
//
// No client can decide how much is written: every line passes a global
// budget (500 at once, 50 a second after that), and a session's lines its
// own (30 at once, 2 a second); lines beyond are counted, and one line
// "suppressed N lines" says so (for a session before its end line, for the
// whole server once a second while lines are being dropped). Lines of
// every pulse window and record are written at --log-level debug only.
//
// Threads: SetLogJson and SetLogDebug before any thread starts; ServerLog
// and FlushSuppressed from any thread (each line is one write); a
// LogBudget from one thread at a time.
#ifndef VARNO_TOOLS_SERVER_SERVER_LOG_H_
#define VARNO_TOOLS_SERVER_SERVER_LOG_H_

#include <cstdint>
#include <string>

namespace server {

class LogBudget {
 public:
  bool Take(int64_t now_ms);
  // The lines dropped since the last call.
  int64_t TakeSuppressed();

 private:
  double tokens_ = 30;
  int64_t last_ms_ = 0;
  int64_t suppressed_ = 0;
};

void SetLogJson(bool json);
void SetLogDebug(bool debug);
bool LogDebug();
void ServerLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A line of one session, within its budget.
void SessionLog(LogBudget* budget, const char* format, ...) __attribute__((format(printf, 2, 3)));
// As SessionLog, at --log-level debug only.
void SessionDebug(LogBudget* budget, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The "suppressed N lines" line of the global budget, if lines were
// dropped since the last one.
void FlushSuppressed();
// The JSON form of one text line (exposed for its test).
std::string JsonLogLine(const std::string& text, long long wall_ms);

}  // namespace server

#endif  // VARNO_TOOLS_SERVER_SERVER_LOG_H_
