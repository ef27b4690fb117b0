#include "tools/runner/assess.h"

#include <cstdio>
#include <string>

namespace runner {
namespace {

bool IsEngineKind(Kind kind) { return kind != Kind::kHttp && kind != Kind::kFtp; }

std::string Seconds(double s) {
  char buf[32];
  snprintf(buf, sizeof(buf), "%.1f", s);
  return buf;
}

}  // namespace

void Assess(TestResult* r) {
  if (!r->error.empty()) return;
  bool any_data = r->totalBytes > 0;
  for (const Sample& s : r->samples) any_data |= s.totalBytes > 0 || s.mbps > 0;
  if (!any_data) {
    r->error = IsEngineKind(r->plan.kind) ? "no data from the server" : "no data";
    return;
  }
  if (!r->hasFinal) r->notes.push_back("no final result");
  // A second without data inside a test that had data: a connection was
  // lost, the server stopped sending, or the engine reconnected. The pulse
  // test's figures are its windows, which may hold nothing by design.
  if (r->plan.kind != Kind::kPulse) {
    int empty = 0;
    for (const Sample& s : r->samples) empty += s.mbps <= 0 ? 1 : 0;
    if (empty > 0) {
      r->notes.push_back(std::to_string(empty) + " of " + std::to_string(r->samples.size()) +
                         " s without data (a connection lost, a server that stopped, or a "
                         "reconnect)");
    }
  }
  // The pulse test sends one window a second for its time: a final with
  // windows missing is a server that stopped sending or went away (its
  // figures are those of the windows that came).
  if (r->plan.kind == Kind::kPulse && r->hasFinal &&
      static_cast<int>(r->samples.size()) + 1 < r->plan.timeSec) {
    r->notes.push_back(std::to_string(r->samples.size()) + " of " +
                       std::to_string(r->plan.timeSec) +
                       " pulse windows came (the server stopped sending or went away)");
  }
  const double asked = r->plan.timeSec;
  if (r->hasFinal && r->durationSec < asked - 0.5) {
    if (IsEngineKind(r->plan.kind)) {
      r->notes.push_back("measured " + Seconds(r->durationSec) + " s of " + Seconds(asked) +
                         " s: the test ended early (the server stopped it, by a time limit of "
                         "its own such as varno-server --max-time, or went away)");
    } else if (r->plan.direction == Direction::kDown) {
      r->notes.push_back("the file ran out after " + Seconds(r->durationSec) + " s of " +
                         Seconds(asked) + " s: use a larger file for a full-length test");
    } else {
      // The FTP library's time-based upload sends at most 1 GiB in all.
      r->notes.push_back("the upload ended after " + Seconds(r->durationSec) + " s of " +
                         Seconds(asked) +
                         " s, before its time (the FTP library sends 1 GiB at most)");
    }
  }
  if (r->connectionsMeasured >= 0 && r->connectionsMeasured < r->plan.connections &&
      r->plan.kind != Kind::kMulti) {
    r->notes.push_back(std::to_string(r->connectionsMeasured) + " of " +
                       std::to_string(r->plan.connections) +
                       " connections moved data (the others were refused or lost)");
  }
  for (const ServerFigure& f : r->perServer) {
    if (f.bytes <= 0) {
      r->notes.push_back("no data from server " + f.server.host + ":" +
                         std::to_string(f.server.port));
    } else if (f.spanSec - f.movingSec >= 1.5) {
      r->notes.push_back("no data from server " + f.server.host + ":" +
                         std::to_string(f.server.port) + " after " + Seconds(f.movingSec) +
                         " s of " + Seconds(f.spanSec) + " s");
    } else if (f.connections < r->plan.connections) {
      r->notes.push_back("server " + f.server.host + ":" + std::to_string(f.server.port) + ": " +
                         std::to_string(f.connections) + " of " +
                         std::to_string(r->plan.connections) + " connections moved data");
    }
  }
}

}  // namespace runner
