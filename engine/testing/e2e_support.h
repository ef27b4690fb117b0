// Test helpers for end-to-end runs: the engine's command lines and result
// lines, and varno-server with its summary (children from
// testing/child_process.h).
#ifndef VARNO_ENGINE_TESTING_E2E_SUPPORT_H_
#define VARNO_ENGINE_TESTING_E2E_SUPPORT_H_

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/temp_dir.h"
#include "testing/time_scale.h"

namespace varno_testing {

// The single-form command line of a TCP test (direction 0 download, 1
// upload) against address:port with `conns` connections; zero (the
// engine's default) for the window, packet size, mode and bandwidth.
inline std::vector<std::string> TcpEngineArgs(const std::string& engine, const std::string& address,
                                              int port, int direction, int time, int nodata,
                                              int conns) {
  return {engine,
          "-s",
          address,
          "-p",
          std::to_string(port),
          "-t",
          std::to_string(time),
          "-n",
          std::to_string(nodata),
          "-w",
          "0",
          "-P",
          std::to_string(conns),
          "-l",
          "0",
          "-m",
          "0",
          "-u",
          "1",
          "-d",
          std::to_string(direction),
          "-b",
          "0"};
}

// The single-form command line of a UDP test (direction 0 download, 1
// upload) against address:port: datagrams of `packetsize` bytes at
// `bandwidth` bits per second.
inline std::vector<std::string> UdpEngineArgs(const std::string& engine, const std::string& address,
                                              int port, int direction, int time, int nodata,
                                              int packetsize, long long bandwidth) {
  std::vector<std::string> args = TcpEngineArgs(engine, address, port, direction, time, nodata, 1);
  args[14] = std::to_string(packetsize);  // -l
  args[18] = "0";                         // -u: UDP
  args[22] = std::to_string(bandwidth);   // -b
  return args;
}

// "tstp::KIND::SPEED::MS::AVERAGE::TOTAL_MS"
struct ResultLine {
  int64_t atMs = 0;
  int kind = 0;
  long long speed = 0;
  int ms = 0;
  long long average = 0;
  int totalMs = 0;
};

inline std::vector<ResultLine> ResultLines(const std::vector<Line>& lines) {
  std::vector<ResultLine> out;
  for (const Line& l : lines) {
    ResultLine r;
    r.atMs = l.atMs;
    if (sscanf(l.text.c_str(), "tstp::%d::%lld::%d::%lld::%d", &r.kind, &r.speed, &r.ms, &r.average,
               &r.totalMs) == 5) {
      out.push_back(r);
    }
  }
  return out;
}

// One connection of the server's summary file.
struct ServerConnection {
  std::string mode;
  long long bytesSent = 0;
  long long bytesReceived = 0;
  std::vector<std::array<long long, 3>> samples;  // ms, sent, received

  // Cumulative bytes of one direction (1 sent, 2 received) at `ms`, linear
  // between samples.
  double At(int64_t ms, int column) const {
    if (samples.empty()) return 0;
    if (ms <= samples.front()[0]) return static_cast<double>(samples.front()[column]);
    for (size_t i = 1; i < samples.size(); ++i) {
      if (ms <= samples[i][0]) {
        const auto& a = samples[i - 1];
        const auto& b = samples[i];
        double f = b[0] == a[0] ? 1.0 : static_cast<double>(ms - a[0]) / (b[0] - a[0]);
        return a[column] + f * (b[column] - a[column]);
      }
    }
    return static_cast<double>(samples.back()[column]);
  }
};

// The engine's measured span on the test's clock (wall ms), from its
// result lines, the final one last. It starts at the engine's first report
// tick: each progress line was printed `totalMs` after that tick and read a
// little later, so the earliest (read time - total ms) is the closest
// estimate of the start; it lasts the final line's ms. `uncertaintyMs` is
// how far the span may be off in this run: the spread of those delays over
// the progress lines (printing and reading delayed now and then by a busy
// machine), at least 20 ms.
struct EngineSpan {
  int64_t startMs = 0;
  int64_t endMs = 0;
  int64_t uncertaintyMs = 0;
};

inline EngineSpan SpanOf(const std::vector<ResultLine>& lines) {
  EngineSpan span;
  if (lines.empty()) return span;
  // The progress lines; a run without any falls back on its final line.
  const size_t used = lines.size() > 1 ? lines.size() - 1 : 1;
  int64_t earliest = INT64_MAX, latest = INT64_MIN;
  for (size_t i = 0; i < used; ++i) {
    const int64_t elapsed = i + 1 == lines.size() ? lines[i].ms : lines[i].totalMs;
    earliest = std::min(earliest, lines[i].atMs - elapsed);
    latest = std::max(latest, lines[i].atMs - elapsed);
  }
  span.startMs = earliest;
  span.endMs = earliest + lines.back().ms;
  span.uncertaintyMs = std::max<int64_t>(20, latest - earliest);
  return span;
}

// What the server counted in one direction (1 sent, 2 received) over the
// engine's span, and how many bytes the comparison may be off for reasons
// of timing alone: the span's uncertainty plus any stall of the server's own
// 100 ms sampling near the span's ends (a starved server reads late and
// leaves bytes in socket buffers), at the server's mean rate over the span.
struct ServerCount {
  double bytes = 0;
  double timingSlack = 0;
};

inline ServerCount CountOver(const std::vector<const ServerConnection*>& connections,
                             const EngineSpan& span, int column) {
  ServerCount count;
  int64_t stall = 0;
  for (const ServerConnection* c : connections) {
    count.bytes += c->At(span.endMs, column) - c->At(span.startMs, column);
    for (size_t i = 1; i < c->samples.size(); ++i) {
      const int64_t a = c->samples[i - 1][0], b = c->samples[i][0];
      const bool near_an_end = (a <= span.startMs + 500 && b >= span.startMs - 500) ||
                               (a <= span.endMs + 500 && b >= span.endMs - 500);
      if (near_an_end) stall = std::max<int64_t>(stall, b - a - 100);
    }
  }
  const int64_t span_ms = std::max<int64_t>(1, span.endMs - span.startMs);
  count.timingSlack = count.bytes / span_ms * static_cast<double>(span.uncertaintyMs + stall);
  return count;
}

inline std::string JsonField(const std::string& line, const std::string& key) {
  std::string needle = "\"" + key + "\":";
  size_t at = line.find(needle);
  if (at == std::string::npos) return "";
  at += needle.size();
  size_t end = line.find_first_of(",}", at);
  std::string v = line.substr(at, end - at);
  if (!v.empty() && v.front() == '"') v = v.substr(1, v.size() - 2);
  return v;
}

inline std::vector<ServerConnection> ReadSummary(const std::string& path) {
  std::vector<ServerConnection> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    ServerConnection c;
    c.mode = JsonField(line, "mode");
    c.bytesSent = atoll(JsonField(line, "bytes_sent").c_str());
    c.bytesReceived = atoll(JsonField(line, "bytes_received").c_str());
    size_t at = line.find("\"samples\":[");
    if (at != std::string::npos) {
      const char* p = line.c_str() + at + 11;
      long long t, s, r;
      int used = 0;
      while (sscanf(p, "[%lld,%lld,%lld]%n", &t, &s, &r, &used) == 3) {
        c.samples.push_back({t, s, r});
        p += used;
        if (*p == ',') ++p;
      }
    }
    out.push_back(c);
  }
  return out;
}

// Extra time a sanitizer build may take to end: its engine runs several
// times slower, and the sanitizer presets run many such tests at once.
constexpr int kSanitizerSlackMs = kBuildFactor >= 4.0 ? 4000 : kBuildFactor >= 2.0 ? 1500 : 0;

// The engine ended by itself with status 0 within time + nodata + 2 s (the
// driver's limit, its last poll and its grace second) and a margin for a
// slow build on a busy machine, sanitizer-clean.
inline void ExpectCleanEnd(ChildProcess& engine, int time, int nodata) {
  const int margin_ms = static_cast<int>((500 + kSanitizerSlackMs) * MachineFactor());
  int status = engine.Wait((time + nodata + 10) * 1000 + margin_ms);
  ASSERT_NE(status, -1) << "engine hung";
  ASSERT_TRUE(WIFEXITED(status)) << "engine died: " << status << "\n" << engine.errText();
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_LE(engine.elapsedMs(), (time + nodata + 2) * 1000 + margin_ms);
  EXPECT_EQ(engine.errText().find("Sanitizer"), std::string::npos) << engine.errText();
}

// varno-server started by a test on `address` with a free port, its
// summary file in a directory of its own and `extra` options. Stops by
// itself after 120 s.
struct ServerProcess {
  TempDir dir;
  std::string summary = dir.path() + "/summary.json";
  std::unique_ptr<ChildProcess> process;
  int port = 0;

  ServerProcess(const std::string& path, const std::string& address,
                const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {path,        "-a",    address,        "-p", "0",
                                     "--summary", summary, "--exit-after", "120"};
    args.insert(args.end(), extra.begin(), extra.end());
    process = std::make_unique<ChildProcess>(args);
    Line l = process->WaitForLine(
        [](const std::string& t) { return t.rfind("listening ", 0) == 0; }, 10000);
    size_t colon = l.text.rfind(':');
    if (colon != std::string::npos) port = atoi(l.text.c_str() + colon + 1);
  }
  // Ends the server so that its summary is complete; it must exit cleanly.
  std::vector<ServerConnection> Finish() {
    process->Signal(SIGTERM);
    int status = process->Wait(10000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << process->errText();
    EXPECT_EQ(process->errText().find("Sanitizer"), std::string::npos) << process->errText();
    return ReadSummary(summary);
  }
};

}  // namespace varno_testing

#endif  // VARNO_ENGINE_TESTING_E2E_SUPPORT_H_
