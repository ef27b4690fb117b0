/*
 * Turns test results into what the user sees: a live progress line, a summary table, JSON, NDJSON,
 * CSV and an SVG chart. The writers keep no state; they take the list of results and return the
 * whole text, which WriteFile can put on disk. For most figures a negative value or a zero count
 * means not measured, and it comes out as "-" in the table, null in JSON and an empty field in
 * CSV. The progress line does keep state: Update and Warmup may leave a line open on a terminal,
 * and Done has to end it before the next test.
 */
#include "tools/runner/report.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

namespace runner {

// Whether the stream is a terminal decides the style: one line rewritten in place, or separate
// lines for a file or pipe.
ProgressLine::ProgressLine(FILE* out, bool enabled)
    : out_(out), enabled_(enabled), tty_(isatty(fileno(out)) != 0) {}

// Shows the current figures. On a terminal each call redraws the line; elsewhere a line is written
// when the whole second changes, so calls at 3.2 s and 3.9 s give one line.
void ProgressLine::Update(const std::string& name, double elapsed, double total, double mbps,
                          double avg) {
  if (!enabled_) return;
  // Keeps the shown time between 0 and the total, so a test that runs late reads 10.0/10 and not
  // 10.3/10. A negative total counts as 0.
  elapsed = std::min(std::max(elapsed, 0.0), std::max(total, 0.0));
  if (!tty_) {
    if (static_cast<int>(elapsed) == last_second_) return;
    last_second_ = static_cast<int>(elapsed);
  }
  fprintf(out_, "%s%-10s %5.1f/%.0f s  now %9.2f Mbit/s  avg %9.2f Mbit/s%s", tty_ ? "\r" : "",
          name.c_str(), elapsed, total, mbps, avg, tty_ ? "" : "\n");
  fflush(out_);
  // On a terminal the text has no newline yet; Done looks at this flag to know that it must add
  // one.
  open_ = tty_;
}

// On a terminal this may be redrawn freely. Elsewhere it is written once, and warmup_shown_ holds
// back repeats until Done clears it.
void ProgressLine::Warmup(const std::string& name, double total) {
  if (!enabled_ || (!tty_ && warmup_shown_)) return;
  warmup_shown_ = true;
  fprintf(out_, "%s%-10s warm-up/%.0f s%s", tty_ ? "\r" : "", name.c_str(), total,
          tty_ ? "" : "\n");
  fflush(out_);
  open_ = tty_;
}

// Ends the current test's line and resets the state for the next one. Without the reset to -1, a
// next test starting in the same whole second as the last one shown would lose its first line in a
// file or pipe.
void ProgressLine::Done() {
  if (open_) fputc('\n', out_);
  open_ = false;
  last_second_ = -1;
  warmup_shown_ = false;
  fflush(out_);
}

namespace {

// A negative value stands for "not measured" and prints as a dash, so callers can pass -1 for a
// missing figure.
std::string Fixed(double v, int digits) {
  if (v < 0) return "-";
  char buf[64];
  snprintf(buf, sizeof(buf), "%.*f", digits, v);
  return buf;
}

// JSON numbers: finite values only; unmeasured figures are null.
std::string JsonNumber(double v, bool measured = true) {
  if (!measured || !std::isfinite(v)) return "null";
  char buf[64];
  // Six significant digits: 12345678 becomes 1.23457e+07, which is valid JSON but rounded. Counts
  // and clock times that must stay exact go through JsonInteger or are streamed as integers.
  snprintf(buf, sizeof(buf), "%.6g", v);
  return buf;
}

// Whole numbers in full (wall-clock milliseconds need 13 digits).
std::string JsonInteger(int64_t v, bool measured) { return measured ? std::to_string(v) : "null"; }

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  // The bytes are read as unsigned so that those of 0x80 and above, as in UTF-8 text, pass through
  // unchanged. As signed values they would be negative and fall into the control character case
  // below.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          snprintf(buf, sizeof(buf), "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Each source character is replaced once in a single pass, so the ampersand of an entity just
// written is not escaped again.
std::string XmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// The fields of one sample without the enclosing braces, so that ToJson can wrap them alone and
// ToNdjson can put the test name and type in front. Zero is a real figure for loss, jitter and the
// like, but for report_ms it means there is none.
std::string SampleFields(const Sample& x) {
  std::ostringstream s;
  s << "\"t\": " << JsonNumber(x.elapsedSec) << ", \"mbps\": " << JsonNumber(x.mbps)
    << ", \"avg_mbps\": " << JsonNumber(x.averageMbps) << ", \"bytes\": " << x.totalBytes
    << ", \"loss_percent\": " << JsonNumber(x.lossPercent, x.lossPercent >= 0)
    << ", \"jitter_ms\": " << JsonNumber(x.jitterMs, x.jitterMs >= 0)
    << ", \"delay_ms\": " << JsonNumber(x.delayMs, x.delayMs >= 0)
    << ", \"report_ms\": " << JsonInteger(x.reportMs, x.reportMs > 0)
    << ", \"interval_ms\": " << JsonInteger(x.intervalMs, x.intervalMs >= 0)
    << ", \"loaded_ms\": " << JsonNumber(x.loadedMs, x.loadedMs >= 0)
    << ", \"rtt_ms\": " << JsonNumber(x.rttMs, x.rttMs >= 0)
    << ", \"retransmits\": " << JsonInteger(x.retransmits, x.retransmits >= 0)
    << ", \"cwnd\": " << JsonInteger(x.cwnd, x.cwnd >= 0);
  return s.str();
}

// A latency series as JSON, null when nothing was measured.
std::string LatencyJson(const Latency& l, bool with_rpm) {
  // With no successful count the other figures have no meaning, so the whole object is null, and
  // the failed count goes with it.
  if (l.count == 0) return "null";
  std::ostringstream s;
  s << "{\"median\": " << JsonNumber(l.medianMs) << ", \"min\": " << JsonNumber(l.minMs)
    << ", \"jitter\": " << JsonNumber(l.jitterMs) << ", \"count\": " << l.count
    << ", \"failed\": " << l.failed;
  if (with_rpm) s << ", \"rpm\": " << JsonNumber(l.rpm);
  return s.str() + "}";
}

// The latency fields of a test's final, for JSON and NDJSON.
std::string LatencyFields(const TestResult& r) {
  // Starts with a comma, so it has to follow another field inside an open object.
  return ", \"idle_latency_ms\": " + LatencyJson(r.idleLatency, false) +
         ", \"loaded_latency_ms\": " + LatencyJson(r.loadedLatency, true) +
         ", \"retransmits\": " + JsonInteger(r.retransmits, r.retransmits >= 0);
}

// Quotes a field only when it holds a comma, a quote or a newline, and doubles the quotes inside:
// say "hi" becomes "say ""hi""".
std::string CsvField(const std::string& text) {
  if (text.find_first_of(",\"\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

std::string CsvNumber(double v, bool measured = true) {
  if (!measured || !std::isfinite(v)) return "";
  char buf[64];
  snprintf(buf, sizeof(buf), "%.6g", v);
  return buf;
}

}  // namespace

// An error replaces all other remarks. Otherwise the notes come first and the single note last,
// joined by semicolons: notes A and B with note C give "A; B; C".
std::string TableNote(const TestResult& r) {
  if (!r.error.empty()) return r.error;
  std::string note;
  for (const std::string& n : r.notes) note += (note.empty() ? "" : "; ") + n;
  if (!r.note.empty()) note += (note.empty() ? "" : "; ") + r.note;
  return note;
}

// Shows measured over planned connections when fewer were measured, such as 3/4, and otherwise the
// planned number alone. A negative count means no measurement. A multi-server test shows its plan
// here because its rows per server carry their own counts.
std::string ConnsText(const TestResult& r) {
  if (r.connectionsMeasured < 0 || r.plan.kind == Kind::kMulti ||
      r.connectionsMeasured >= r.plan.connections)
    return std::to_string(r.plan.connections);
  return std::to_string(r.connectionsMeasured) + "/" + std::to_string(r.plan.connections);
}

std::string SummaryTable(const std::vector<TestResult>& results) {
  std::ostringstream s;
  char line[512];
  snprintf(line, sizeof(line), "%-11s %-5s %5s %12s %7s %10s %8s %9s %9s  %s\n", "test", "dir",
           "conns", "avg Mbit/s", "loss %", "jitter ms", "idle ms", "loaded ms", "duration",
           "note");
  s << line;
  for (const TestResult& r : results) {
    // The -1 makes Fixed print a dash, so a test without round trips is not shown as having 0 ms.
    const double idle = r.idleLatency.count > 0 ? r.idleLatency.medianMs : -1;
    const double loaded = r.loadedLatency.count > 0 ? r.loadedLatency.medianMs : -1;
    snprintf(line, sizeof(line), "%-11s %-5s %5s %12s %7s %10s %8s %9s %8.1fs  %s\n",
             r.name.c_str(), DirectionName(r.plan.direction).c_str(), ConnsText(r).c_str(),
             Fixed(r.averageMbps, 2).c_str(), Fixed(r.lossPercent, 2).c_str(),
             Fixed(r.jitterMs, 2).c_str(), Fixed(idle, 1).c_str(), Fixed(loaded, 1).c_str(),
             r.durationSec, TableNote(r).c_str());
    s << line;
    // A multi-server test: each server's share, as the kernel counted it.
    for (const ServerFigure& f : r.perServer) {
      const std::string at = "  " + f.server.host + ":" + std::to_string(f.server.port);
      snprintf(line, sizeof(line), "%-23s %5s %12s\n", at.c_str(),
               (std::to_string(f.connections) + "/" + std::to_string(r.plan.connections)).c_str(),
               Fixed(f.mbps, 2).c_str());
      s << line;
    }
  }
  return s.str();
}

// Writes one document holding all tests, each with its final figures, remarks, servers and
// samples. Strings go through JsonString, and the separators are written before each element but
// the first, so empty lists still give valid JSON.
std::string ToJson(const std::vector<TestResult>& results, bool interrupted) {
  std::ostringstream s;
  s << "{\n  \"interrupted\": " << (interrupted ? "true" : "false") << ",\n  \"tests\": [";
  for (size_t i = 0; i < results.size(); ++i) {
    const TestResult& r = results[i];
    s << (i ? "," : "") << "\n    {\"name\": " << JsonString(r.name)
      << ", \"direction\": " << JsonString(DirectionName(r.plan.direction))
      << ", \"connections\": " << r.plan.connections << ", \"time_s\": " << r.plan.timeSec
      << ",\n     \"final\": {\"has_final\": " << (r.hasFinal ? "true" : "false")
      << ", \"average_mbps\": " << JsonNumber(r.averageMbps) << ", \"bytes\": " << r.totalBytes
      << ", \"loss_percent\": " << JsonNumber(r.lossPercent, r.lossPercent >= 0)
      << ", \"jitter_ms\": " << JsonNumber(r.jitterMs, r.jitterMs >= 0)
      << ", \"duration_s\": " << JsonNumber(r.durationSec)
      << ", \"report_ms\": " << JsonInteger(r.finalReportMs, r.finalReportMs > 0)
      << LatencyFields(r)
      << "},\n     \"error\": " << (r.error.empty() ? "null" : JsonString(r.error))
      << ", \"notes\": [";
    for (size_t j = 0; j < r.notes.size(); ++j) s << (j ? ", " : "") << JsonString(r.notes[j]);
    // The "measured" flag is the opposite of Failed, while "has_final" above says whether a final
    // was received; a reader should not take one for the other.
    s << "], \"remark\": " << (r.note.empty() ? "null" : JsonString(r.note))
      << ", \"measured\": " << (Failed(r) ? "false" : "true") << ", \"connections_measured\": "
      << JsonInteger(r.connectionsMeasured, r.connectionsMeasured >= 0) << ", \"servers\": [";
    for (size_t j = 0; j < r.perServer.size(); ++j) {
      const ServerFigure& f = r.perServer[j];
      s << (j ? ", " : "")
        << "{\"server\": " << JsonString(f.server.host + ":" + std::to_string(f.server.port))
        << ", \"connections\": " << f.connections << ", \"bytes\": " << f.bytes
        << ", \"mbps\": " << JsonNumber(f.mbps) << "}";
    }
    s << "],\n     \"samples\": [";
    for (size_t j = 0; j < r.samples.size(); ++j) {
      const Sample& x = r.samples[j];
      s << (j ? ", " : "") << "{" << SampleFields(x) << "}";
    }
    s << "]}";
  }
  s << "\n  ]\n}\n";
  return s.str();
}

// Writes one complete JSON object per line, so a reader can take them one at a time. Every test
// gives its samples and then one final line, even with no samples. The closing "end" line carries
// the interrupted flag and also shows that the output is complete.
std::string ToNdjson(const std::vector<TestResult>& results, bool interrupted) {
  std::ostringstream s;
  for (const TestResult& r : results) {
    // Stops right after the type key; each line below supplies the value and closes the object.
    const std::string head = "{\"test\": " + JsonString(r.name) + ", \"type\": ";
    for (const Sample& x : r.samples) s << head << "\"interval\", " << SampleFields(x) << "}\n";
    s << head << "\"final\", \"measured\": " << (Failed(r) ? "false" : "true")
      << ", \"has_final\": " << (r.hasFinal ? "true" : "false")
      << ", \"avg_mbps\": " << JsonNumber(r.averageMbps) << ", \"bytes\": " << r.totalBytes
      << ", \"loss_percent\": " << JsonNumber(r.lossPercent, r.lossPercent >= 0)
      << ", \"jitter_ms\": " << JsonNumber(r.jitterMs, r.jitterMs >= 0)
      << ", \"duration_s\": " << JsonNumber(r.durationSec)
      << ", \"report_ms\": " << JsonInteger(r.finalReportMs, r.finalReportMs > 0)
      << LatencyFields(r) << ", \"error\": " << (r.error.empty() ? "null" : JsonString(r.error))
      << ", \"notes\": [";
    for (size_t j = 0; j < r.notes.size(); ++j) s << (j ? ", " : "") << JsonString(r.notes[j]);
    s << "]}\n";
  }
  s << "{\"type\": \"end\", \"interrupted\": " << (interrupted ? "true" : "false") << "}\n";
  return s.str();
}

// Both kinds of row fill the same 15 columns, so every row needs 14 separators. The doubled commas
// are columns that do not apply: interval rows leave idle_ms, measured and note empty, final rows
// leave mbps, rtt_ms and cwnd empty. A new column has to be added to the header and to both rows.
std::string ToCsv(const std::vector<TestResult>& results) {
  std::ostringstream s;
  s << "test,row,t_s,mbps,avg_mbps,bytes,loss_percent,jitter_ms,idle_ms,loaded_ms,rtt_ms,"
       "retransmits,cwnd,measured,note\n";
  for (const TestResult& r : results) {
    for (const Sample& x : r.samples) {
      s << r.name << ",interval," << CsvNumber(x.elapsedSec) << "," << CsvNumber(x.mbps) << ","
        << CsvNumber(x.averageMbps) << "," << x.totalBytes << ","
        << CsvNumber(x.lossPercent, x.lossPercent >= 0) << ","
        << CsvNumber(x.jitterMs, x.jitterMs >= 0) << ",," << CsvNumber(x.loadedMs, x.loadedMs >= 0)
        << "," << CsvNumber(x.rttMs, x.rttMs >= 0) << ","
        << (x.retransmits >= 0 ? std::to_string(x.retransmits) : "") << ","
        << (x.cwnd >= 0 ? std::to_string(x.cwnd) : "") << ",,\n";
    }
    s << r.name << ",final," << CsvNumber(r.durationSec) << ",," << CsvNumber(r.averageMbps) << ","
      << r.totalBytes << "," << CsvNumber(r.lossPercent, r.lossPercent >= 0) << ","
      << CsvNumber(r.jitterMs, r.jitterMs >= 0) << ","
      << CsvNumber(r.idleLatency.medianMs, r.idleLatency.count > 0) << ","
      << CsvNumber(r.loadedLatency.medianMs, r.loadedLatency.count > 0) << ",,"
      << (r.retransmits >= 0 ? std::to_string(r.retransmits) : "") << ",,"
      << (Failed(r) ? "false" : "true") << "," << CsvField(TableNote(r)) << "\n";
  }
  return s.str();
}

namespace {

// The chart's vertical axis: linear from 0 to a round top, or logarithmic
// by decades when the tests' figures span more than two of them (loopback
// TCP and a shaped UDP test in one chart).
class MbpsAxis {
 public:
  MbpsAxis(double low, double high) {
    // A low of 0 gives the linear scale, since it has no logarithm. For example, 5 to 900 is a
    // ratio of 180, so the axis is logarithmic and runs from 1 to 1000.
    log_ = low > 0 && high / low > 100;
    if (log_) {
      bottom_ = std::pow(10, std::floor(std::log10(low)));
      top_ = std::pow(10, std::ceil(std::log10(high)));
      return;
    }
    // A round top: 1, 2 or 5 times a power of ten.
    double step = std::pow(10, std::floor(std::log10(std::max(high, 1e-3))));
    // Used as it stands if rounding lets even the factor 10 below fall short, so the top is above
    // zero in any case and Fraction can divide by it.
    top_ = 10 * step;
    for (double m : {1.0, 2.0, 5.0, 10.0}) {
      if (m * step >= high) {
        top_ = m * step;
        break;
      }
    }
  }
  // 0 at the bottom of the plot, 1 at the top.
  double Fraction(double mbps) const {
    // A figure above the top is drawn on the upper edge and does not leave the plot.
    if (!log_) return std::min(mbps, top_) / top_;
    double v = std::min(std::max(mbps, bottom_), top_);
    // The position by decades: on an axis from 1 to 1000, the figure 10 lies at one third.
    return std::log10(v / bottom_) / std::log10(top_ / bottom_);
  }
  std::vector<double> Ticks() const {
    std::vector<double> ticks;
    if (log_) {
      // The small margin keeps the top tick even if repeated multiplication by 10 lands slightly
      // above it.
      for (double v = bottom_; v <= top_ * 1.001; v *= 10) ticks.push_back(v);
    } else {
      // Six ticks including both ends: a top of 500 gives 0, 100, 200, 300, 400 and 500.
      for (int i = 0; i <= 5; ++i) ticks.push_back(top_ * i / 5.0);
    }
    return ticks;
  }
  bool log() const { return log_; }

 private:
  bool log_ = false;
  double bottom_ = 0;
  double top_ = 1;
};

// Uses fewer decimals as the value grows, so that small scales keep distinct labels: 0.2 becomes
// 0.200, 1.2 stays 1.2 and 250 has none.
std::string TickLabel(double v) {
  if (v == 0) return "0";
  if (v >= 1000) return Fixed(v, 0);
  if (v >= 10) return Fixed(v, 0);
  if (v >= 1) return Fixed(v, 1);
  return Fixed(v, 3);
}

}  // namespace

// Returns the samples as a copy, with one point added for the stretch between the last record and
// the end of the test. A test that has a final but no samples thus becomes a single point at its
// overall rate.
std::vector<Sample> ChartPoints(const TestResult& r) {
  std::vector<Sample> points = r.samples;
  // The last second has no per-second record: its rate is what the final
  // counted after the last record.
  // (The pulse test's figures are its windows: the final adds none.)
  if (r.hasFinal && r.totalBytes > 0 && r.plan.kind != Kind::kPulse) {
    const double last_t = points.empty() ? 0 : points.back().elapsedSec;
    const int64_t last_bytes = points.empty() ? 0 : points.back().totalBytes;
    // A remainder of 0.2 s or less gets no point, because a rate over so short a time would swing
    // widely; this also keeps the division below away from zero. A final that counted fewer bytes
    // than the last record is left out, as its rate would be negative.
    if (r.durationSec > last_t + 0.2 && r.totalBytes >= last_bytes) {
      Sample end;
      end.elapsedSec = r.durationSec;
      // Bytes to Mbit/s: a last record at 9 s with 900,000,000 bytes and a final at 10 s with
      // 1,000,000,000 give 100,000,000 * 8 / 1 / 1e6 = 800.
      end.mbps =
          static_cast<double>(r.totalBytes - last_bytes) * 8.0 / (r.durationSec - last_t) / 1e6;
      points.push_back(end);
    }
  }
  return points;
}

// Lays out the panels in a grid and draws each one in the same order: title, grid and labels,
// frame, then curves, so that the curves lie on top. Later elements cover earlier ones in SVG.
std::string ToSvgChart(const std::vector<TestResult>& results) {
  // One panel per test, two to a row, each with its own scale: loopback
  // TCP and a paced UDP test do not squash each other.
  static const char* kColours[] = {"#1f77b4", "#d62728", "#2ca02c", "#ff7f0e",
                                   "#9467bd", "#8c564b", "#e377c2", "#17becf",
                                   "#7f7f7f", "#bcbd22", "#393b79", "#e7969c"};
  // A last panel of round trips when any test measured them: each test's
  // loaded latency per second in its colour, its idle latency dashed.
  bool latency = false;
  for (const TestResult& r : results) {
    for (const Sample& x : r.samples) latency |= x.loadedMs >= 0;
  }
  // At least one slot, so that an empty list of results still gives a picture of normal size.
  const size_t n = std::max<size_t>(results.size() + (latency ? 1 : 0), 1);
  const int columns = n > 1 ? 2 : 1;
  // Rounds up: 5 panels in 2 columns need 3 rows, and the picture is then 920 wide and 40 + 3 *
  // 210 = 670 high.
  const int rows = static_cast<int>((n + columns - 1) / columns);
  // The margins hold the tick labels, the title and the axis names, which leaves a plot of 370 by
  // 140 in each panel.
  const double panel_w = 460, panel_h = 210, left = 70, right = 20, top = 34, bottom = 36;
  const double plot_w = panel_w - left - right, plot_h = panel_h - top - bottom;
  const double width = panel_w * columns, height = 40 + panel_h * rows;
  std::ostringstream s;
  s << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << width << "\" height=\"" << height
    << "\" font-family=\"sans-serif\" font-size=\"11\">\n"
    << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
    << "<text x=\"12\" y=\"26\" font-size=\"16\">Throughput per second, Mbit/s</text>\n";
  for (size_t i = 0; i < results.size(); ++i) {
    const TestResult& r = results[i];
    const std::vector<Sample> points = ChartPoints(r);
    // The panel's upper left corner; the 40 leaves room for the chart's heading. Panel 3 is in
    // column 1 and row 1, so its corner is at 460, 250.
    const double ox = panel_w * static_cast<double>(i % columns);
    const double oy = 40 + panel_h * static_cast<double>(i / columns);
    // The time axis covers the planned time even if the test ended early, and at least one second,
    // so the divisions by max_t are defined.
    double max_t = std::max(1.0, static_cast<double>(r.plan.timeSec)), max_mbps = 0;
    for (const Sample& x : points) {
      max_t = std::max(max_t, x.elapsedSec);
      max_mbps = std::max(max_mbps, x.mbps);
    }
    max_t = std::ceil(max_t - 0.05);  // a record a few ms late stays in its second
    MbpsAxis axis(0, std::max(max_mbps, 1e-3));
    // The colours repeat after twelve tests. The latency panel picks by the same index, so a test
    // has one colour in both places.
    const char* colour = kColours[i % (sizeof(kColours) / sizeof(kColours[0]))];
    auto x_of = [&](double t) { return ox + left + plot_w * t / max_t; };
    // SVG counts y downward, so the height is subtracted from the plot's lower edge: a fraction of
    // 0 lands on that edge and 1 on the top.
    auto y_of = [&](double mbps) { return oy + top + plot_h - plot_h * axis.Fraction(mbps); };
    // A test with an error shows no figure. One that Failed rejects without an error keeps its
    // average and is marked as noted; the reason is not in the chart.
    const std::string verdict = !r.error.empty() ? "failed"
                                : Failed(r)      ? Fixed(r.averageMbps, 1) + " Mbit/s, noted"
                                                 : Fixed(r.averageMbps, 1) + " Mbit/s";
    s << "<text x=\"" << ox + left << "\" y=\"" << oy + 20 << "\" font-size=\"13\" fill=\""
      << colour << "\">" << XmlEscape(r.name) << " (average " << verdict << ")</text>\n";
    for (double v : axis.Ticks()) {
      const double y = y_of(v);
      s << "<line x1=\"" << ox + left << "\" y1=\"" << y << "\" x2=\"" << ox + left + plot_w
        << "\" y2=\"" << y << "\" stroke=\"#ddd\"/>\n<text x=\"" << ox + left - 6 << "\" y=\""
        << y + 4 << "\" text-anchor=\"end\">" << TickLabel(v) << "</text>\n";
    }
    // One step per second up to 10 s, and ten equal steps beyond: 4 s gives labels 0 to 4, 60 s
    // gives one every 6 s. max_t is at least 1 here, so there is at least one step to divide by.
    const int t_steps = static_cast<int>(std::min(max_t, 10.0));
    for (int k = 0; k <= t_steps; ++k) {
      const double t = max_t * k / t_steps;
      s << "<text x=\"" << x_of(t) << "\" y=\"" << oy + top + plot_h + 14
        << "\" text-anchor=\"middle\">" << Fixed(t, max_t < 10 ? 1 : 0) << "</text>\n";
    }
    s << "<text x=\"" << ox + left + plot_w / 2 << "\" y=\"" << oy + panel_h - 6
      << "\" text-anchor=\"middle\" fill=\"#555\">seconds</text>\n"
      << "<text transform=\"translate(" << ox + 16 << "," << oy + top + plot_h / 2
      << ") rotate(-90)\" text-anchor=\"middle\" fill=\"#555\">Mbit/s</text>\n"
      << "<rect x=\"" << ox + left << "\" y=\"" << oy + top << "\" width=\"" << plot_w
      << "\" height=\"" << plot_h << "\" fill=\"none\" stroke=\"#444\"/>\n";
    std::ostringstream line;
    for (const Sample& x : points) line << x_of(x.elapsedSec) << "," << y_of(x.mbps) << " ";
    if (!points.empty()) {
      s << "<polyline fill=\"none\" stroke=\"" << colour << "\" stroke-width=\"2\" points=\""
        << line.str() << "\"/>\n";
    }
    // A dot per second, so that a test with one figure shows too.
    for (const Sample& x : points) {
      s << "<circle cx=\"" << x_of(x.elapsedSec) << "\" cy=\"" << y_of(x.mbps)
        << "\" r=\"3\" fill=\"" << colour << "\"/>\n";
    }
  }
  if (latency) {
    // The slot after the last test, which the extra 1 in the panel count above made room for.
    const size_t i = results.size();
    const double ox = panel_w * static_cast<double>(i % columns);
    const double oy = 40 + panel_h * static_cast<double>(i / columns);
    // Starting at 1 keeps both axes above zero. Unmeasured round trips are negative and so cannot
    // change the maximum in the loops below.
    double max_t = 1, max_ms = 1;
    // All tests share this panel, so its scales have to cover the longest test and the largest
    // loaded or idle figure among them.
    for (const TestResult& r : results) {
      max_t = std::max(max_t, static_cast<double>(r.plan.timeSec));
      if (r.idleLatency.count > 0) max_ms = std::max(max_ms, r.idleLatency.medianMs);
      for (const Sample& x : r.samples) {
        max_t = std::max(max_t, x.elapsedSec);
        max_ms = std::max(max_ms, x.loadedMs);
      }
    }
    max_t = std::ceil(max_t - 0.05);
    MbpsAxis axis(0, max_ms);
    auto x_of = [&](double t) { return ox + left + plot_w * t / max_t; };
    auto y_of = [&](double ms) { return oy + top + plot_h - plot_h * axis.Fraction(ms); };
    s << "<text x=\"" << ox + left << "\" y=\"" << oy + 20
      << "\" font-size=\"13\">Round trip to the server, ms (loaded; idle dashed)</text>\n";
    const int t_steps = static_cast<int>(std::min(max_t, 10.0));
    for (int k = 0; k <= t_steps; ++k) {
      const double t = max_t * k / t_steps;
      s << "<text x=\"" << x_of(t) << "\" y=\"" << oy + top + plot_h + 14
        << "\" text-anchor=\"middle\">" << Fixed(t, max_t < 10 ? 1 : 0) << "</text>\n";
    }
    for (double v : axis.Ticks()) {
      s << "<line x1=\"" << ox + left << "\" y1=\"" << y_of(v) << "\" x2=\"" << ox + left + plot_w
        << "\" y2=\"" << y_of(v) << "\" stroke=\"#ddd\"/>\n<text x=\"" << ox + left - 6 << "\" y=\""
        << y_of(v) + 4 << "\" text-anchor=\"end\">" << TickLabel(v) << "</text>\n";
    }
    s << "<text x=\"" << ox + left + plot_w / 2 << "\" y=\"" << oy + panel_h - 6
      << "\" text-anchor=\"middle\" fill=\"#555\">seconds</text>\n"
      << "<text transform=\"translate(" << ox + 16 << "," << oy + top + plot_h / 2
      << ") rotate(-90)\" text-anchor=\"middle\" fill=\"#555\">ms</text>\n"
      << "<rect x=\"" << ox + left << "\" y=\"" << oy + top << "\" width=\"" << plot_w
      << "\" height=\"" << plot_h << "\" fill=\"none\" stroke=\"#444\"/>\n";
    for (size_t k = 0; k < results.size(); ++k) {
      const TestResult& r = results[k];
      const char* colour = kColours[k % (sizeof(kColours) / sizeof(kColours[0]))];
      if (r.idleLatency.count > 0) {
        // The idle latency is a single median, so it is drawn as a level line across the whole
        // plot.
        const double y = y_of(r.idleLatency.medianMs);
        s << "<line x1=\"" << ox + left << "\" y1=\"" << y << "\" x2=\"" << ox + left + plot_w
          << "\" y2=\"" << y << "\" stroke=\"" << colour << "\" stroke-dasharray=\"4 3\"/>\n";
      }
      std::ostringstream line;
      for (const Sample& x : r.samples) {
        // Seconds without a loaded round trip are left out, and the curve joins the measured
        // points on either side. Drawn as they are, the negative values would fall below the plot.
        if (x.loadedMs >= 0) line << x_of(x.elapsedSec) << "," << y_of(x.loadedMs) << " ";
      }
      if (!line.str().empty()) {
        s << "<polyline fill=\"none\" stroke=\"" << colour << "\" stroke-width=\"2\" points=\""
          << line.str() << "\"/>\n";
      }
    }
  }
  s << "</svg>\n";
  return s.str();
}

// Creates the file or replaces its content, and returns false when it cannot be opened, written in
// full or closed. After a failed write, a partial file may remain.
bool WriteFile(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
  // fclose comes first so that the file is closed even after a short write. Its result counts too,
  // because buffered data may reach the disk only here and a full disk would show up at this
  // point.
  return fclose(f) == 0 && ok;
}

}  // namespace runner
