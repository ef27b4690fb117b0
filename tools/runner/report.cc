#include "tools/runner/report.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

namespace runner {

ProgressLine::ProgressLine(FILE* out, bool enabled)
    : out_(out), enabled_(enabled), tty_(isatty(fileno(out)) != 0) {}

void ProgressLine::Update(const std::string& name, double elapsed, double total, double mbps,
                          double avg) {
  if (!enabled_) return;
  elapsed = std::min(std::max(elapsed, 0.0), std::max(total, 0.0));
  if (!tty_) {
    if (static_cast<int>(elapsed) == last_second_) return;
    last_second_ = static_cast<int>(elapsed);
  }
  fprintf(out_, "%s%-10s %5.1f/%.0f s  now %9.2f Mbit/s  avg %9.2f Mbit/s%s", tty_ ? "\r" : "",
          name.c_str(), elapsed, total, mbps, avg, tty_ ? "" : "\n");
  fflush(out_);
  open_ = tty_;
}

void ProgressLine::Warmup(const std::string& name, double total) {
  if (!enabled_ || (!tty_ && warmup_shown_)) return;
  warmup_shown_ = true;
  fprintf(out_, "%s%-10s warm-up/%.0f s%s", tty_ ? "\r" : "", name.c_str(), total,
          tty_ ? "" : "\n");
  fflush(out_);
  open_ = tty_;
}

void ProgressLine::Done() {
  if (open_) fputc('\n', out_);
  open_ = false;
  last_second_ = -1;
  warmup_shown_ = false;
  fflush(out_);
}

namespace {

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
  snprintf(buf, sizeof(buf), "%.6g", v);
  return buf;
}

// Whole numbers in full (wall-clock milliseconds need 13 digits).
std::string JsonInteger(int64_t v, bool measured) { return measured ? std::to_string(v) : "null"; }

std::string JsonString(const std::string& s) {
  std::string out = "\"";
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

}  // namespace

std::string SummaryTable(const std::vector<TestResult>& results) {
  std::ostringstream s;
  char line[256];
  snprintf(line, sizeof(line), "%-11s %-5s %5s %12s %7s %10s %9s  %s\n", "test", "dir", "conns",
           "avg Mbit/s", "loss %", "jitter ms", "duration", "note");
  s << line;
  for (const TestResult& r : results) {
    std::string note = r.error.empty() ? (r.hasFinal ? r.note : "no final result") : r.error;
    snprintf(line, sizeof(line), "%-11s %-5s %5d %12s %7s %10s %8.1fs  %s\n", r.name.c_str(),
             DirectionName(r.plan.direction).c_str(), r.plan.connections,
             Fixed(r.averageMbps, 2).c_str(), Fixed(r.lossPercent, 2).c_str(),
             Fixed(r.jitterMs, 2).c_str(), r.durationSec, note.c_str());
    s << line;
  }
  return s.str();
}

std::string ToJson(const std::vector<TestResult>& results) {
  std::ostringstream s;
  s << "{\n  \"tests\": [";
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
      << "},\n     \"error\": " << (r.error.empty() ? "null" : JsonString(r.error))
      << ",\n     \"samples\": [";
    for (size_t j = 0; j < r.samples.size(); ++j) {
      const Sample& x = r.samples[j];
      s << (j ? ", " : "") << "{\"t\": " << JsonNumber(x.elapsedSec)
        << ", \"mbps\": " << JsonNumber(x.mbps) << ", \"avg_mbps\": " << JsonNumber(x.averageMbps)
        << ", \"bytes\": " << x.totalBytes
        << ", \"loss_percent\": " << JsonNumber(x.lossPercent, x.lossPercent >= 0)
        << ", \"jitter_ms\": " << JsonNumber(x.jitterMs, x.jitterMs >= 0)
        << ", \"delay_ms\": " << JsonNumber(x.delayMs, x.delayMs >= 0)
        << ", \"report_ms\": " << JsonInteger(x.reportMs, x.reportMs > 0)
        << ", \"interval_ms\": " << JsonInteger(x.intervalMs, x.intervalMs >= 0) << "}";
    }
    s << "]}";
  }
  s << "\n  ]\n}\n";
  return s.str();
}

namespace {

// The chart's vertical axis: linear from 0 to a round top, or logarithmic
// by decades when the tests' figures span more than two of them (loopback
// TCP and a shaped UDP test in one chart).
class MbpsAxis {
 public:
  MbpsAxis(double low, double high) {
    log_ = low > 0 && high / low > 100;
    if (log_) {
      bottom_ = std::pow(10, std::floor(std::log10(low)));
      top_ = std::pow(10, std::ceil(std::log10(high)));
      return;
    }
    // A round top: 1, 2 or 5 times a power of ten.
    double step = std::pow(10, std::floor(std::log10(std::max(high, 1e-3))));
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
    if (!log_) return std::min(mbps, top_) / top_;
    double v = std::min(std::max(mbps, bottom_), top_);
    return std::log10(v / bottom_) / std::log10(top_ / bottom_);
  }
  std::vector<double> Ticks() const {
    std::vector<double> ticks;
    if (log_) {
      for (double v = bottom_; v <= top_ * 1.001; v *= 10) ticks.push_back(v);
    } else {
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

std::string TickLabel(double v) {
  if (v >= 1000) return Fixed(v, 0);
  if (v >= 10) return Fixed(v, 0);
  if (v >= 1) return Fixed(v, 1);
  return Fixed(v, 3);
}

}  // namespace

std::string ToSvgChart(const std::vector<TestResult>& results) {
  const double width = 900, height = 480, left = 80, right = 200, top = 40, bottom = 50;
  const double plot_w = width - left - right, plot_h = height - top - bottom;
  double max_t = 1, max_mbps = 0, min_mbps = 0;
  for (const TestResult& r : results) {
    for (const Sample& x : r.samples) {
      max_t = std::max(max_t, x.elapsedSec);
      max_mbps = std::max(max_mbps, x.mbps);
      if (x.mbps > 0 && (min_mbps == 0 || x.mbps < min_mbps)) min_mbps = x.mbps;
    }
  }
  MbpsAxis axis(min_mbps, std::max(max_mbps, 1.0));
  max_t = std::ceil(max_t);
  static const char* kColours[] = {"#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd",
                                   "#8c564b", "#e377c2", "#17becf", "#7f7f7f", "#bcbd22"};
  auto x_of = [&](double t) { return left + plot_w * t / max_t; };
  auto y_of = [&](double mbps) { return top + plot_h - plot_h * axis.Fraction(mbps); };
  std::ostringstream s;
  s << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << width << "\" height=\"" << height
    << "\" font-family=\"sans-serif\" font-size=\"12\">\n"
    << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
    << "<text x=\"" << left << "\" y=\"24\" font-size=\"16\">Throughput per second"
    << (axis.log() ? " (logarithmic scale)" : "") << "</text>\n";
  for (double v : axis.Ticks()) {
    double y = y_of(v);
    s << "<line x1=\"" << left << "\" y1=\"" << y << "\" x2=\"" << left + plot_w << "\" y2=\"" << y
      << "\" stroke=\"#ddd\"/>\n<text x=\"" << left - 8 << "\" y=\"" << y + 4
      << "\" text-anchor=\"end\">" << TickLabel(v) << "</text>\n";
  }
  int t_steps = static_cast<int>(std::min(max_t, 10.0));
  for (int i = 0; i <= t_steps; ++i) {
    double t = max_t * i / t_steps;
    s << "<text x=\"" << x_of(t) << "\" y=\"" << top + plot_h + 18 << "\" text-anchor=\"middle\">"
      << Fixed(t, max_t < 10 ? 1 : 0) << "</text>\n";
  }
  s << "<text x=\"" << left + plot_w / 2 << "\" y=\"" << height - 10
    << "\" text-anchor=\"middle\">seconds</text>\n"
    << "<text transform=\"translate(18," << top + plot_h / 2
    << ") rotate(-90)\" text-anchor=\"middle\">Mbit/s</text>\n"
    << "<rect x=\"" << left << "\" y=\"" << top << "\" width=\"" << plot_w << "\" height=\""
    << plot_h << "\" fill=\"none\" stroke=\"#444\"/>\n";
  for (size_t i = 0; i < results.size(); ++i) {
    const TestResult& r = results[i];
    const char* colour = kColours[i % 10];
    std::ostringstream points;
    for (const Sample& x : r.samples) points << x_of(x.elapsedSec) << "," << y_of(x.mbps) << " ";
    if (!r.samples.empty()) {
      s << "<polyline fill=\"none\" stroke=\"" << colour << "\" stroke-width=\"2\" points=\""
        << points.str() << "\"/>\n";
    }
    // A dot per second, so that a test with one figure shows too.
    for (const Sample& x : r.samples) {
      s << "<circle cx=\"" << x_of(x.elapsedSec) << "\" cy=\"" << y_of(x.mbps)
        << "\" r=\"3\" fill=\"" << colour << "\"/>\n";
    }
    double ly = top + 10 + 20 * static_cast<double>(i);
    s << "<rect x=\"" << left + plot_w + 15 << "\" y=\"" << ly - 9
      << "\" width=\"12\" height=\"12\" fill=\"" << colour << "\"/>\n<text x=\""
      << left + plot_w + 32 << "\" y=\"" << ly + 1 << "\">" << XmlEscape(r.name) << " ("
      << (r.error.empty() ? Fixed(r.averageMbps, 1) : std::string("failed")) << ")</text>\n";
  }
  s << "</svg>\n";
  return s.str();
}

bool WriteFile(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
  return fclose(f) == 0 && ok;
}

}  // namespace runner
