// Test helper: the link made of Debian's tools (testing/third_link.sh: tbf
// for the rate, vde_switch and wirefilter for delay, jitter and loss)
// between a client and a server namespace of its own (unique names: this
// process's id and a counter), and the truth of what a TCP receiver got,
// from a capture in the receiver's namespace read by testing/pcap_series.py.
// The link is torn down when the object goes; should the test process be
// killed first, the script's watcher tears it down.
#ifndef VARNO_TESTING_THIRD_LINK_H_
#define VARNO_TESTING_THIRD_LINK_H_

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "testing/netns_pair.h"
#include "testing/temp_dir.h"

namespace varno_testing {

// The link's settings: the rate both ways, one-way delay and its uniform
// jitter (so the round trip is twice the delay), random loss each way, the
// hosts' congestion control (empty: the machine's default) and each tbf's
// queue in ms at the rate (0: one round trip, at least 20 ms).
struct ThirdLinkSettings {
  int rateMbit = 20;
  int delayMs = 20;
  double jitterMs = 0;
  double lossPercent = 0;
  std::string congestion;
  int queueMs = 0;
};

class ThirdLink {
 public:
  explicit ThirdLink(const ThirdLinkSettings& s) {
    static std::atomic<int> counter{0};
    name_ = "vtl" + std::to_string(getpid()) + "x" + std::to_string(counter++);
    std::string out;
    const int rc = Run(
        {Script(), "up", name_, dir_.path(), std::to_string(s.rateMbit), std::to_string(s.delayMs),
         Number(s.jitterMs), Number(s.lossPercent), s.congestion, std::to_string(getpid()),
         std::to_string(s.queueMs)},
        &out, 30000);
    ok_ = rc == 0 && out.find("ready") != std::string::npos;
    if (!ok_) error_ = "the tbf + wirefilter link did not start: " + out;
  }
  ~ThirdLink() { Run({Script(), "down", name_, dir_.path()}, nullptr, 30000); }
  ThirdLink(const ThirdLink&) = delete;
  ThirdLink& operator=(const ThirdLink&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  std::string client() const { return name_ + "-c"; }
  std::string server() const { return name_ + "-s"; }
  static std::string clientAddress() { return "10.79.0.1"; }
  static std::string serverAddress() { return "10.79.0.2"; }
  const std::string& dir() const { return dir_.path(); }

  // Both directions' rate from now on.
  bool SetRate(int mbit) {
    return Run({Script(), "rate", name_, dir_.path(), std::to_string(mbit)}) == 0;
  }
  // Captures TCP in the client's ("c") or the server's ("s") namespace into
  // `file`; returns once the capture listens.
  bool Capture(const std::string& side, const std::string& file, std::string* error) {
    return Run({Script(), "capture", name_, dir_.path(), side, file}, error) == 0;
  }
  // Ends the captures, so that their files are complete; the packets the
  // kernel dropped from them (0 when it dropped none).
  int64_t StopCaptures() {
    std::string out;
    Run({Script(), "uncapture", name_, dir_.path()}, &out, 30000);
    int64_t dropped = 0;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) dropped += atoll(line.c_str());
    return dropped;
  }

  // The packets the tbf towards the server (`up`) or the client dropped so
  // far, by tc's count; -1 when tc could not be read.
  int64_t QdiscDropped(bool up) {
    std::string out;
    if (Run({Script(), "dropped", name_, dir_.path()}, &out) != 0) return -1;
    const std::string key = up ? "up " : "down ";
    const size_t at = out.find(key);
    return at == std::string::npos ? -1 : atoll(out.c_str() + at + key.size());
  }

  static std::string Script() { return VARNO_TESTING_SOURCE_DIR "/third_link.sh"; }

 private:
  static std::string Number(double v) {
    char text[32];
    snprintf(text, sizeof(text), "%g", v);
    return text;
  }

  TempDir dir_{"vtl"};
  std::string name_, error_;
  bool ok_ = false;
};

// What a TCP receiver got, from a capture at its side: for every segment
// that brought something new, its stamp (wall clock, µs) and the payload
// bytes got by then over the connections to or from `port`, first
// arrivals (each sequence byte once, in order or not) and in order.
class ReceivedSeries {
 public:
  ReceivedSeries(const std::string& pcap, const std::string& receiver, int port) {
    std::string out;
    ok_ = Run({"/usr/bin/python3", VARNO_TESTING_SOURCE_DIR "/pcap_series.py", pcap, receiver,
               std::to_string(port)},
              &out, 60000) == 0;
    std::istringstream lines(out);
    long long us = 0, first = 0, inOrder = 0;
    std::string line;
    while (std::getline(lines, line))
      if (sscanf(line.c_str(), "%lld %lld %lld", &us, &first, &inOrder) == 3)
        points_.emplace_back(us, first, inOrder);
    if (!ok_) error_ = out;
  }

  bool ok() const { return ok_ && !points_.empty(); }
  const std::string& error() const { return error_; }
  // Bytes got in (fromMs, toMs] of the wall clock.
  int64_t FirstIn(int64_t fromMs, int64_t toMs) const { return At(toMs, 1) - At(fromMs, 1); }
  int64_t InOrderIn(int64_t fromMs, int64_t toMs) const { return At(toMs, 2) - At(fromMs, 2); }

 private:
  int64_t At(int64_t ms, int column) const {
    const auto it =
        std::upper_bound(points_.begin(), points_.end(), ms * 1000,
                         [](int64_t us, const std::tuple<int64_t, int64_t, int64_t>& p) {
                           return us < std::get<0>(p);
                         });
    if (it == points_.begin()) return 0;
    const auto& p = *(it - 1);
    return column == 1 ? std::get<1>(p) : std::get<2>(p);
  }

  std::vector<std::tuple<int64_t, int64_t, int64_t>> points_;
  std::string error_;
  bool ok_ = false;
};

}  // namespace varno_testing

#endif  // VARNO_TESTING_THIRD_LINK_H_
