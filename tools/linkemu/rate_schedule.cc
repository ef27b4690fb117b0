/*
 * Answers questions about a stepwise rate: what it is at a time, how many bytes it yields over an
 * interval, and when a given amount is reached. ParseSchedule() checks the text and builds the
 * steps in increasing time; the lookups rely on that order to stop early and to take the next
 * step's start as this one's end.
 */
#include "tools/linkemu/rate_schedule.h"

#include <cmath>
#include <cstdlib>
#include <sstream>

#include "tools/common/rate.h"

namespace linkemu {

RateSchedule::RateSchedule(std::vector<RateStep> steps) : steps_(std::move(steps)) {
  if (!steps_.empty()) steps_.front().fromNs = 0;
}

int64_t RateSchedule::RateAt(int64_t t) const {
  int64_t rate = steps_.empty() ? 0 : steps_.front().bitsPerSecond;
  for (const RateStep& s : steps_) {
    if (s.fromNs > t) break;
    rate = s.bitsPerSecond;
  }
  return rate;
}

int64_t RateSchedule::NextUp(int64_t t) const {
  if (RateAt(t) > 0) return t;
  // The rate at `t` is 0 here: an outage, or no steps at all, which ends in kNever; limited()
  // tells the two apart.
  for (const RateStep& s : steps_)
    if (s.fromNs > t && s.bitsPerSecond > 0) return s.fromNs;
  return kNever;
}

double RateSchedule::Earned(int64_t from, int64_t to) const {
  double bytes = 0;
  for (size_t i = 0; i < steps_.size(); ++i) {
    // The first step reaches back without bound, matching RateAt() for times before 0.
    const int64_t start = i == 0 ? std::numeric_limits<int64_t>::min() : steps_[i].fromNs;
    const int64_t end = i + 1 < steps_.size() ? steps_[i + 1].fromNs : kNever;
    const int64_t a = std::max(from, start), b = std::min(to, end);
    if (b > a) bytes += static_cast<double>(b - a) * 1e-9 * steps_[i].bitsPerSecond / 8;
  }
  return bytes;
}

int64_t RateSchedule::TimeToEarn(int64_t from, double bytes) const {
  if (bytes <= 0) return from;
  int64_t t = from;
  for (size_t i = 0; i < steps_.size(); ++i) {
    const int64_t end = i + 1 < steps_.size() ? steps_[i + 1].fromNs : kNever;
    if (end <= t) continue;
    const double perNs = steps_[i].bitsPerSecond / 8e9;
    if (perNs > 0) {
      const double need = bytes / perNs;
      if (end == kNever || t + need <= static_cast<double>(end))
        return t + static_cast<int64_t>(std::ceil(need));
      bytes -= static_cast<double>(end - t) * perNs;
    }
    t = end;
  }
  return kNever;
}

std::string ParseSchedule(const std::string& text, RateSchedule* out) {
  std::vector<RateStep> steps;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    RateStep step;
    std::string rate = item;
    const size_t colon = item.find(':');
    if (colon != std::string::npos) {
      char* end = nullptr;
      const double secs = std::strtod(item.c_str(), &end);
      // strtod has to stop exactly at the colon; the negated test turns away NaN as well as
      // negative times.
      if (end != item.c_str() + colon || !(secs >= 0)) return "bad step time: " + item;
      step.fromNs = static_cast<int64_t>(std::llround(secs * 1e9));
      rate = item.substr(colon + 1);
    } else if (!steps.empty()) {
      return "every step after the first needs SECS:RATE: " + item;
    }
    if (!tools::ParseRate(rate, &step.bitsPerSecond)) return "bad rate: " + item;
    // Compares times as written, before the constructor moves the first to 0, so "1:10M,1:20M"
    // fails.
    if (!steps.empty() && step.fromNs <= steps.back().fromNs)
      return "step times must increase: " + text;
    steps.push_back(step);
  }
  if (steps.empty()) return "empty rate";
  *out = RateSchedule(std::move(steps));
  return "";
}

}  // namespace linkemu
