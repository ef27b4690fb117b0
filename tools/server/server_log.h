// The server's log on standard error: one line per event. Text lines read
// "varno-server: conn 3 udp-download rate=2500000 ..."; with --log-format
// json every line is one JSON object instead:
//   {"ts":"2026-12-18T01:02:03.456Z","msg":"conn 3 udp-download rate=...",
//    "conn":3,"rate":2500000,...}
// where "conn N" and every key=value word of the text become fields
// (numbers unquoted), so log collectors can filter without parsing texts.
//
// Threads: SetLogFormat before any thread starts; ServerLog from any thread
// (each line is one write).
#ifndef VARNO_TOOLS_SERVER_SERVER_LOG_H_
#define VARNO_TOOLS_SERVER_SERVER_LOG_H_

#include <string>

namespace server {

void SetLogJson(bool json);
void ServerLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The JSON form of one text line (exposed for its test).
std::string JsonLogLine(const std::string& text, long long wall_ms);

}  // namespace server

#endif  // VARNO_TOOLS_SERVER_SERVER_LOG_H_
