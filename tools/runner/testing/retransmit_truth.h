// Test helper: what a link saw of a TCP sender's data segments, as the
// truth to set the runner's retransmit counts against. Each segment the
// sender sent again (its first byte was sent before) is a repair when its
// first byte had been dropped on the link and not repaired yet, spurious
// otherwise (a tail-loss probe, a retransmission timeout resending what had
// arrived). The kernel counts one retransmission per segment sent again,
// when it sends it.
//
// The runner reads the kernel's counters every 250 ms, after a handshake
// (tools/runner/latency_probe.h), so a second (from, to] of its figures
// covers the readings' span (a, b]: a the last reading at or before from,
// b the last at or before to. The readings' times come from the link too
// (each handshake's answer, a SYN-ACK or a reset, or its give-up 1 s after
// the SYN), each known within `slackMs` of host time (the answer's way up
// through the client's stack to the probe's thread, which shares the
// machine with the test's other threads, the link's daemons and the
// captures), as is each resend's count against its stamp.
#ifndef VARNO_TOOLS_RUNNER_TESTING_RETRANSMIT_TRUTH_H_
#define VARNO_TOOLS_RUNNER_TESTING_RETRANSMIT_TRUTH_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tools/runner/testing/runner_lines.h"

namespace varno_testing {

struct LinkSegment {
  double wallMs = 0;  // when the sender's segment reached the link
  int flow = 0;       // e.g. the sender's port
  uint32_t seq = 0;
  int payload = 0;
  bool dropped = false;
};

class RetransmitTruth {
 public:
  explicit RetransmitTruth(std::vector<LinkSegment> segments) {
    std::stable_sort(
        segments.begin(), segments.end(),
        [](const LinkSegment& a, const LinkSegment& b) { return a.wallMs < b.wallMs; });
    struct Flow {
      uint32_t base = 0;
      int64_t end = 0;
      std::map<int64_t, int64_t> holes;  // dropped, not yet repaired: start -> end
    };
    std::map<int, Flow> flows;
    for (const LinkSegment& s : segments) {
      if (s.payload <= 0) continue;
      auto [it, fresh] = flows.try_emplace(s.flow);
      Flow& f = it->second;
      if (fresh) f.base = s.seq;
      const int64_t start = static_cast<uint32_t>(s.seq - f.base), end = start + s.payload;
      if (s.dropped) drops_.push_back(s.wallMs);
      if (start >= f.end) {
        f.end = end;
      } else {
        // Sent again: a repair when it covers a hole's first byte.
        auto hole = f.holes.upper_bound(start);
        bool repair = false;
        if (hole != f.holes.begin()) {
          --hole;
          repair = hole->first <= start && start < hole->second;
          if (repair) f.holes.erase(hole);
        }
        if (!repair) {
          const auto later = f.holes.lower_bound(start);
          repair = later != f.holes.end() && later->first < end;
          if (repair) f.holes.erase(later);
        }
        (repair ? repairs_ : spurious_).push_back(s.wallMs);
      }
      if (s.dropped) f.holes[start] = end;
    }
    for (const auto& f : flows) unrepaired_ += static_cast<int>(f.second.holes.size());
  }

  int Drops(double fromMs, double toMs) const { return In(drops_, fromMs, toMs); }
  int Repairs(double fromMs, double toMs) const { return In(repairs_, fromMs, toMs); }
  int Spurious(double fromMs, double toMs) const { return In(spurious_, fromMs, toMs); }
  int Resends(double fromMs, double toMs) const {
    return Repairs(fromMs, toMs) + Spurious(fromMs, toMs);
  }
  int drops() const { return static_cast<int>(drops_.size()); }
  int repairs() const { return static_cast<int>(repairs_.size()); }
  int spurious() const { return static_cast<int>(spurious_.size()); }
  int unrepaired() const { return unrepaired_; }

  // The resends the runner's count of the second (fromMs, toMs] may hold,
  // at least and at most, given its readings' times `readingsMs` (sorted);
  // false when no reading certainly came before fromMs (the runner then
  // gives no figure, or one this cannot bound).
  bool Bounds(const std::vector<double>& readingsMs, double fromMs, double toMs, double slackMs,
              int* low, int* high, std::string* readings = nullptr) const {
    // a is at least the last reading that certainly came by fromMs, at most
    // the last that began by it plus its slack (a reading's stamp is taken
    // just before the kernel is asked); b alike for toMs.
    double aLow = -1, aHigh = -1, bLow = -1, bHigh = -1;
    for (double r : readingsMs) {
      if (r + slackMs <= fromMs) aLow = r;
      if (r <= fromMs) aHigh = r + slackMs;
      if (r + slackMs <= toMs) bLow = r;
      if (r <= toMs) bHigh = r + slackMs;
    }
    if (aLow < 0 || bLow < 0) return false;
    if (readings != nullptr) {
      char text[120];
      snprintf(text, sizeof(text), "a %+.0f..%+.0f b %+.0f..%+.0f", aLow - fromMs, aHigh - fromMs,
               bLow - toMs, bHigh - toMs);
      *readings = text;
    }
    // A resend counted in (a, b] reached the link in (a, b + slack].
    *low = Resends(aHigh + slackMs, bLow);
    *high = Resends(aLow, bHigh + slackMs);
    return true;
  }

 private:
  static int In(const std::vector<double>& times, double fromMs, double toMs) {
    int n = 0;
    for (double t : times) n += t > fromMs && t <= toMs ? 1 : 0;
    return n;
  }

  std::vector<double> drops_, repairs_, spurious_;
  int unrepaired_ = 0;
};

// Holds the retransmits of each second of `run` and its total to the
// bounds `truth` gives them (gtest expectations); the table of what was
// compared, and in `*compared` how many figures were.
inline std::string ExpectRetransmits(const RetransmitTruth& truth,
                                     const std::vector<double>& readingsMs, double slackMs,
                                     const RunnerRun& run, int* compared) {
  std::string table =
      "second from_ms to_ms runner link_low link_high drops repairs spurious readings_ms\n";
  *compared = 0;
  auto check = [&](const std::string& label, double runner, int64_t from, int64_t to) {
    int low = 0, high = 0;
    std::string readings;
    if (std::isnan(runner) || !truth.Bounds(readingsMs, from, to, slackMs, &low, &high, &readings))
      return;
    char line[240];
    snprintf(line, sizeof(line), "%s %lld %lld %.0f %d %d %d %d %d %s\n", label.c_str(),
             static_cast<long long>(from), static_cast<long long>(to), runner, low, high,
             truth.Drops(from, to), truth.Repairs(from, to), truth.Spurious(from, to),
             readings.c_str());
    table += line;
    EXPECT_GE(runner, low) << label;
    EXPECT_LE(runner, high) << label;
    ++*compared;
  };
  for (size_t i = 0; i < run.seconds.size(); ++i) {
    const RunnerSecond& s = run.seconds[i];
    check(std::to_string(i + 1), s.retransmits, s.reportMs - s.intervalMs, s.reportMs);
  }
  const int64_t last = run.finalReportMs;
  check("total", run.retransmits, last - static_cast<int64_t>(run.durationS * 1000), last);
  return table;
}

}  // namespace varno_testing

#endif  // VARNO_TOOLS_RUNNER_TESTING_RETRANSMIT_TRUTH_H_
