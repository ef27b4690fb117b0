/*
 * Feeds hand-built results through Assess and checks the error and notes it leaves, with no server
 * or engine running. Ran builds a plausible finished result, the variants made before the table
 * spoil one aspect each, and a single loop judges the whole table, also checking that Failed
 * agrees with the verdict.
 */
#include "tools/runner/assess.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A test of `seconds` per-second figures of `mbps` each (0: an empty
// second), asked for 5 s.
runner::TestResult Ran(runner::Kind kind, const std::vector<double>& mbps, double duration) {
  runner::TestResult r;
  r.plan.kind = kind;
  r.plan.timeSec = 5;
  r.plan.connections = 2;
  r.hasFinal = true;
  r.durationSec = duration;
  int64_t total = 0;
  for (size_t i = 0; i < mbps.size(); ++i) {
    runner::Sample s;
    s.elapsedSec = static_cast<double>(i + 1);
    s.mbps = mbps[i];
    // 1 Mbit/s is 125000 bytes a second, so a figure of 5 adds 625000 to the running total and a 0
    // leaves it where it was.
    total += static_cast<int64_t>(mbps[i] * 125000);
    s.totalBytes = total;
    r.samples.push_back(s);
  }
  r.totalBytes = total;
  return r;
}

TEST(AssessTest, FiguresThatAreNoMeasurementGetANote) {
  using runner::Kind;
  // Ran plans 2 connections, so a count of 1 must read "1 of 2".
  runner::TestResult fewer = Ran(Kind::kTcp, {5, 5, 5, 5}, 5);
  fewer.connectionsMeasured = 1;
  runner::TestResult multi = Ran(Kind::kMulti, {5, 5, 5, 5}, 5);
  multi.perServer = {{{"127.0.0.2", 1}, 2, 1000, 1.0, 4, 4}, {{"127.0.0.3", 2}, 0, 0, 0, 4, 0}};
  runner::TestResult stopped = Ran(Kind::kMulti, {5, 5, 5, 5}, 5);
  stopped.perServer = {{{"127.0.0.2", 1}, 2, 1000, 1.0, 4, 4}, {{"127.0.0.3", 2}, 2, 500, 1, 4, 1}};
  runner::TestResult noFinal = Ran(Kind::kUdp, {5, 5}, 2);
  noFinal.hasFinal = false;
  // Four figures over 5 s pass as a full TCP test, but pulse windows are held to the plan: two
  // figures against timeSec 5 give "2 of 5".
  struct {
    const char* name;
    runner::TestResult result;
    std::string error;  // empty: none expected
    std::string note;   // empty: no notes expected
  } cases[] = {
      {"measured", Ran(Kind::kTcp, {5, 5, 5, 5}, 5), "", ""},
      {"pulse windows may be empty", Ran(Kind::kPulse, {5, 0, 5, 5}, 5), "", ""},
      {"pulse windows missing", Ran(Kind::kPulse, {5, 5}, 5), "", "2 of 5 pulse windows came"},
      {"nothing came", Ran(Kind::kTcp, {0, 0, 0, 0}, 5), "no data from the server", ""},
      {"a lost second", Ran(Kind::kTcp, {5, 0, 5, 5}, 5), "", "1 of 4 s without data"},
      {"ended early", Ran(Kind::kUdp, {5}, 2), "", "measured 2.0 s of 5.0 s"},
      {"file ran out", Ran(Kind::kFtp, {5}, 1.5), "", "the file ran out after 1.5 s"},
      {"no final", noFinal, "", "no final result"},
      {"fewer connections", fewer, "", "1 of 2 connections moved data"},
      {"a multi server gave nothing", multi, "", "no data from server 127.0.0.3:2"},
      {"a multi server stopped", stopped, "", "no data from server 127.0.0.3:2 after 1.0 s"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    runner::Assess(&c.result);
    EXPECT_EQ(c.result.error, c.error);
    std::string notes;
    // The separator keeps a match from spanning two notes.
    for (const std::string& n : c.result.notes) notes += n + "|";
    if (c.note.empty()) {
      // The "nothing came" case lands here too: its error must not be doubled by a note about
      // empty seconds.
      EXPECT_EQ(notes, "");
    } else {
      EXPECT_NE(notes.find(c.note), std::string::npos) << notes;
    }
    // A note alone is enough to make a test count as failed.
    EXPECT_EQ(runner::Failed(c.result), !c.error.empty() || !c.note.empty());
  }
}

}  // namespace
