#include "tools/runner/report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

runner::TestResult Result() {
  runner::TestResult r;
  r.name = "udp-up";
  r.plan.kind = runner::Kind::kUdp;
  r.plan.direction = runner::Direction::kUp;
  r.hasFinal = true;
  r.averageMbps = 8.0;
  r.lossPercent = 1.5;
  r.jitterMs = 0.25;
  r.durationSec = 3.0;
  for (int i = 1; i <= 3; ++i) {
    runner::Sample s;
    s.elapsedSec = i;
    s.mbps = 8.0 + i;
    s.averageMbps = 8.0;
    r.samples.push_back(s);
  }
  return r;
}

TEST(ReportTest, SummaryShowsMeasuredFiguresAndDashesForOthers) {
  runner::TestResult tcp = Result();
  tcp.name = "tcp-down <&>";
  tcp.lossPercent = -1;
  tcp.jitterMs = -1;
  tcp.hasFinal = false;
  std::string table = runner::SummaryTable({Result(), tcp});
  EXPECT_NE(table.find("udp-up"), std::string::npos);
  EXPECT_NE(table.find("8.00"), std::string::npos);
  EXPECT_NE(table.find("1.50"), std::string::npos);
  EXPECT_NE(table.find("no final result"), std::string::npos);
}

TEST(ReportTest, JsonEscapesAndUsesNullForUnmeasured) {
  runner::TestResult r = Result();
  r.error = "quote \" and\nnewline";
  r.samples[0].lossPercent = -1;
  r.samples[1].reportMs = 1798000000123;
  r.samples[1].intervalMs = 1004;
  std::string json = runner::ToJson({r});
  EXPECT_NE(json.find("\"error\": \"quote \\\" and\\nnewline\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"loss_percent\": null"), std::string::npos);
  EXPECT_NE(json.find("\"average_mbps\": 8"), std::string::npos);
  // A record's place on the wall clock in full; null where a figure has none.
  EXPECT_NE(json.find("\"report_ms\": 1798000000123, \"interval_ms\": 1004"), std::string::npos)
      << json;
  EXPECT_NE(json.find("\"report_ms\": null, \"interval_ms\": null"), std::string::npos);
}

TEST(ReportTest, ChartHasOneLinePerTestAndEscapesNames) {
  runner::TestResult a = Result();
  runner::TestResult b = Result();
  b.name = "a<b";
  std::string svg = runner::ToSvgChart({a, b});
  size_t lines = 0;
  for (size_t p = 0; (p = svg.find("<polyline", p)) != std::string::npos; ++p) ++lines;
  EXPECT_EQ(lines, 2u);
  EXPECT_NE(svg.find("a&lt;b"), std::string::npos);
  EXPECT_EQ(svg.find("a<b"), std::string::npos);
  EXPECT_NE(runner::ToSvgChart({}).find("</svg>"), std::string::npos);
}

}  // namespace

namespace {

// The live line (off a terminal: one line per second): the warm-up is shown
// as such, once, and the elapsed time never leaves 0 .. total.
TEST(ReportTest, ProgressLineShowsWarmupThenElapsedWithinTheTotal) {
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  ASSERT_NE(out, nullptr);
  {
    runner::ProgressLine line(out, true);
    line.Warmup("tcp-down", 4);
    line.Warmup("tcp-down", 4);
    line.Update("tcp-down", 2.0, 4, 10, 10);
    line.Update("tcp-down", 5.1, 4, 10, 10);
    line.Update("tcp-down", -0.5, 4, 10, 10);
    line.Done();
  }
  fclose(out);
  std::string shown(text, size);
  free(text);
  EXPECT_EQ(shown.find("warm-up/4 s"), shown.rfind("warm-up/4 s")) << shown;
  EXPECT_NE(shown.find("warm-up/4 s"), std::string::npos) << shown;
  EXPECT_NE(shown.find("  2.0/4 s"), std::string::npos) << shown;
  EXPECT_NE(shown.find("  4.0/4 s"), std::string::npos) << shown;
  EXPECT_NE(shown.find("  0.0/4 s"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("5.1"), std::string::npos) << shown;
}

}  // namespace
