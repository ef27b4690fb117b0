#include "tools/runner/report.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A finished UDP upload with samples at 1, 2 and 3 s of 9, 10 and 11 Mbit/s. The samples' loss,
// jitter and delay keep their unmeasured default.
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
  tcp.notes = {"no final result"};
  tcp.connectionsMeasured = 0;
  tcp.plan.connections = 4;
  std::string table = runner::SummaryTable({Result(), tcp});
  EXPECT_NE(table.find("udp-up"), std::string::npos);
  EXPECT_NE(table.find("8.00"), std::string::npos);
  EXPECT_NE(table.find("1.50"), std::string::npos);
  EXPECT_NE(table.find("no final result"), std::string::npos);
  EXPECT_NE(table.find(" 0/4 "), std::string::npos) << table;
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
  // Latency: null where not measured, never 0.
  EXPECT_NE(json.find("\"idle_latency_ms\": null, \"loaded_latency_ms\": null"), std::string::npos)
      << json;
  EXPECT_NE(json.find("\"loaded_ms\": null, \"rtt_ms\": null, \"retransmits\": null, "
                      "\"cwnd\": null"),
            std::string::npos);
  r.idleLatency.count = 10;
  r.idleLatency.medianMs = 50.25;
  r.idleLatency.minMs = 50;
  r.loadedLatency.count = 20;
  r.loadedLatency.medianMs = 150;
  r.loadedLatency.rpm = 400;
  r.samples[1].loadedMs = 151;
  r.samples[1].rttMs = 149.5;
  r.samples[1].retransmits = 3;
  json = runner::ToJson({r});
  EXPECT_NE(json.find("\"idle_latency_ms\": {\"median\": 50.25, \"min\": 50"), std::string::npos)
      << json;
  EXPECT_NE(json.find("\"rpm\": 400"), std::string::npos) << json;
  EXPECT_NE(json.find("\"loaded_ms\": 151, \"rtt_ms\": 149.5, \"retransmits\": 3"),
            std::string::npos)
      << json;
  EXPECT_NE(runner::SummaryTable({r}).find("50.2"), std::string::npos);
}

TEST(ReportTest, ChartHasOneLinePerTestAndEscapesNames) {
  runner::TestResult a = Result();
  runner::TestResult b = Result();
  b.name = "a<b";
  std::string svg = runner::ToSvgChart({a, b});
  size_t lines = 0;
  // Stepping p past each match keeps find from returning the same one again.
  for (size_t p = 0; (p = svg.find("<polyline", p)) != std::string::npos; ++p) ++lines;
  EXPECT_EQ(lines, 2u);
  EXPECT_NE(svg.find("a&lt;b"), std::string::npos);
  EXPECT_EQ(svg.find("a<b"), std::string::npos);
  // No results at all must still give a complete document.
  EXPECT_NE(runner::ToSvgChart({}).find("</svg>"), std::string::npos);
}

// Every test its own colour (eleven tests of a suite), and the last second,
// which only the final counts, is drawn too.
TEST(ReportTest, ChartShowsEverySecondInColoursOfItsOwn) {
  std::vector<runner::TestResult> suite;
  for (int i = 0; i < 11; ++i) {
    runner::TestResult r = Result();
    r.samples[0].totalBytes = 1000000;
    r.samples[1].totalBytes = 2000000;
    r.samples[2].totalBytes = 3000000;
    r.durationSec = 4.0;  // one second after the last record
    r.totalBytes = 4000000;
    suite.push_back(r);
  }
  const std::string svg = runner::ToSvgChart(suite);
  std::set<std::string> colours;
  size_t dots = 0;
  for (size_t p = 0; (p = svg.find("<polyline fill=\"none\" stroke=\"", p)) != std::string::npos;
       ++p)
    colours.insert(svg.substr(p + 32, 7));
  for (size_t p = 0; (p = svg.find("<circle", p)) != std::string::npos; ++p) ++dots;
  EXPECT_EQ(colours.size(), 11u);
  EXPECT_EQ(dots, 11u * 4);  // three records and the final's last second
  // 1 MB in the last second: 8 Mbit/s, at 4.0 s.
  const std::string one = runner::ToSvgChart({suite[0]});
  EXPECT_NE(one.find(">4.0<"), std::string::npos);
}

TEST(ReportTest, NdjsonAndCsvCarryEverySecondAndTheFinal) {
  runner::TestResult r = Result();
  r.notes = {"a note, with a comma"};
  const std::string nd = runner::ToNdjson({r}, true);
  size_t lines = 0;
  for (char c : nd) lines += c == '\n' ? 1 : 0;
  EXPECT_EQ(lines, 3u + 1u + 1u) << nd;  // seconds, final, end
  EXPECT_NE(nd.find("{\"test\": \"udp-up\", \"type\": \"final\", \"measured\": false"),
            std::string::npos)
      << nd;
  EXPECT_NE(nd.find("{\"type\": \"end\", \"interrupted\": true}"), std::string::npos);
  const std::string csv = runner::ToCsv({r});
  EXPECT_EQ(csv.find("test,row,t_s,mbps"), 0u);
  EXPECT_NE(csv.find("udp-up,interval,1,9,8,"), std::string::npos) << csv;
  EXPECT_NE(csv.find("udp-up,final,3,,8,0,1.5,0.25,,,,,,false,\"a note, with a comma\""),
            std::string::npos)
      << csv;
}

// The kernel's figures of one second, each in every format: its value where
// measured (0 is a measured value), null in JSON and NDJSON and an empty
// cell in CSV where not, in the column its header names on every row.
TEST(ReportTest, PerSecondKernelFiguresInEveryFormat) {
  struct Case {
    const char* key;  // JSON key and CSV column
    void (*set)(runner::Sample*);
    const char* shown;  // as JSON and CSV print it
  };
  const Case cases[] = {
      {"loaded_ms", [](runner::Sample* x) { x->loadedMs = 151.5; }, "151.5"},
      {"rtt_ms", [](runner::Sample* x) { x->rttMs = 0.25; }, "0.25"},
      {"retransmits", [](runner::Sample* x) { x->retransmits = 0; }, "0"},
      {"retransmits", [](runner::Sample* x) { x->retransmits = 17; }, "17"},
      {"cwnd", [](runner::Sample* x) { x->cwnd = 0; }, "0"},
      {"cwnd", [](runner::Sample* x) { x->cwnd = 2345; }, "2345"},
  };
  auto cells = [](const std::string& line) {
    std::vector<std::string> out(1);
    for (char c : line) {
      if (c == ',') {
        out.emplace_back();
      } else {
        out.back() += c;
      }
    }
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.shown);
    runner::TestResult r = Result();
    r.name = "tcp-up";
    c.set(&r.samples[1]);
    // "key": value, ended by the next field or the object's end.
    auto has = [&](const std::string& text, const std::string& value) {
      const std::string field = std::string("\"") + c.key + "\": " + value;
      const size_t at = text.find(field);
      return at != std::string::npos && at + field.size() < text.size() &&
             (text[at + field.size()] == ',' || text[at + field.size()] == '}');
    };
    // JSON and NDJSON: the second sample has it, the first and third do not.
    for (const std::string& text : {runner::ToJson({r}), runner::ToNdjson({r}, false)}) {
      const size_t first = text.find("\"t\": 1,"), second = text.find("\"t\": 2,"),
                   third = text.find("\"t\": 3,");
      ASSERT_TRUE(first != std::string::npos && second != std::string::npos &&
                  third != std::string::npos)
          << text;
      const std::string one = text.substr(first, second - first);
      const std::string two = text.substr(second, third - second);
      EXPECT_TRUE(has(one, "null")) << one;
      EXPECT_TRUE(has(two, c.shown)) << two;
    }
    // CSV: every row as wide as the header; the value under its column.
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(runner::ToCsv({r}));
    for (std::string line; std::getline(lines, line);) rows.push_back(cells(line));
    ASSERT_EQ(rows.size(), 1u + 3u + 1u);
    size_t column = 0;
    while (column < rows[0].size() && rows[0][column] != c.key) ++column;
    ASSERT_LT(column, rows[0].size()) << c.key << " is not a CSV column";
    for (size_t i = 1; i < rows.size(); ++i) EXPECT_EQ(rows[i].size(), rows[0].size()) << i;
    EXPECT_EQ(rows[1][column], "");
    EXPECT_EQ(rows[2][column], c.shown);
    EXPECT_EQ(rows[3][column], "");
  }
}

}  // namespace

namespace {

// The live line (off a terminal: one line per second): the warm-up is shown
// as such, once, and the elapsed time never leaves 0 .. total.
TEST(ReportTest, ProgressLineShowsWarmupThenElapsedWithinTheTotal) {
  char* text = nullptr;
  size_t size = 0;
  // A memory stream is no terminal, so ProgressLine writes separate lines here.
  FILE* out = open_memstream(&text, &size);
  ASSERT_NE(out, nullptr);
  {
    runner::ProgressLine line(out, true);
    line.Warmup("tcp-down", 4);
    line.Warmup("tcp-down", 4);
    line.Update("tcp-down", 2.0, 4, 10, 10);
    // Clamped to 4.0, and the next call to 0.0. The three updates fall in different whole seconds,
    // so none is dropped.
    line.Update("tcp-down", 5.1, 4, 10, 10);
    line.Update("tcp-down", -0.5, 4, 10, 10);
    line.Done();
  }
  // Closing flushes the stream and settles text and size, so it must come before they are read;
  // the buffer is then ours to free.
  fclose(out);
  std::string shown(text, size);
  free(text);
  // Equal first and last positions rule out a second warm-up line; the next check rules out that
  // there is none.
  EXPECT_EQ(shown.find("warm-up/4 s"), shown.rfind("warm-up/4 s")) << shown;
  EXPECT_NE(shown.find("warm-up/4 s"), std::string::npos) << shown;
  EXPECT_NE(shown.find("  2.0/4 s"), std::string::npos) << shown;
  EXPECT_NE(shown.find("  4.0/4 s"), std::string::npos) << shown;
  EXPECT_NE(shown.find("  0.0/4 s"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("5.1"), std::string::npos) << shown;
}

}  // namespace
