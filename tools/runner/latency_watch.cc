/*
 * Measures latency around a speed test and writes it into the test's result. The constructor takes
 * the idle figures and then starts a background probe, so it has to run before the test loads the
 * path. Finish stops that probe and matches its samples and socket readings to the result's
 * intervals by wall clock. With an unusable address no probe exists and Finish leaves the result
 * untouched.
 */
#include "tools/runner/latency_watch.h"

#include <arpa/inet.h>

#include <algorithm>

namespace runner {
namespace {

constexpr int kIdleHandshakes = 10;
constexpr int kIdleGapMs = 20;
constexpr int kProbeEveryMs = 250;
constexpr int kHandshakeTimeoutMs = 1000;

}  // namespace

Latency ToLatency(const LatencyFigures& f) {
  Latency l;
  l.count = f.count;
  l.failed = f.failed;
  l.medianMs = f.medianMs;
  l.minMs = f.minMs;
  l.jitterMs = f.jitterMs;
  l.rpm = f.rpm;
  return l;
}

LatencyWatch::LatencyWatch(const Endpoint& server, Direction direction) : direction_(direction) {
  address_.sin_family = AF_INET;
  address_.sin_port = htons(static_cast<uint16_t>(server.port));
  // inet_pton takes a dotted IPv4 address only, so a host name makes the watch unusable.
  usable_ = server.port > 0 && inet_pton(AF_INET, server.host.c_str(), &address_.sin_addr) == 1;
  if (!usable_) return;
  // Blocks the caller for ten handshakes and nine 20 ms gaps, or less if the series is given up.
  idle_ = IdleLatency(address_, kIdleHandshakes, kIdleGapMs, kHandshakeTimeoutMs);
  probe_ = std::make_unique<LoadedProbe>(address_, kProbeEveryMs, kHandshakeTimeoutMs, true);
  probe_->Start();
}

LatencyWatch::~LatencyWatch() {
  if (probe_) probe_->Stop();
}

void LatencyWatch::Finish(TestResult* r) {
  if (!usable_) return;
  // Stopping first means the samples and states no longer change while they are matched below.
  probe_->Stop();
  r->idleLatency = ToLatency(idle_);
  const std::vector<LoadedProbe::State> states = probe_->States();
  const bool upload = direction_ == Direction::kUp;
  // The last reading at or before `t`; null before the first.
  auto state_at = [&](int64_t t) -> const LoadedProbe::State* {
    const LoadedProbe::State* found = nullptr;
    for (const LoadedProbe::State& s : states) {
      // Readings are appended in time order, so the first later one ends the search.
      if (s.atMs > t) break;
      found = &s;
    }
    return found;
  };
  int64_t first_ms = 0, last_ms = 0;
  for (Sample& s : r->samples) {
    if (s.reportMs <= 0 || s.intervalMs < 0) continue;
    const int64_t from = s.reportMs - s.intervalMs, to = s.reportMs;
    if (first_ms == 0) first_ms = from;
    last_ms = to;
    const LatencyFigures f = probe_->Figures(from, to);
    if (f.count > 0) s.loadedMs = f.medianMs;
    double rtt_sum = 0;
    int rtt_count = 0;
    for (const LoadedProbe::State& st : states) {
      if (st.atMs < from || st.atMs >= to || st.sockets == 0) continue;
      if (upload) s.cwnd = st.cwnd;  // the last reading in the interval
      // An upload uses the senders' round trip, a download the receivers' estimate; -1 means there
      // was none and stays out of the mean.
      const double v = upload ? st.rttMs : st.rcvRttMs;
      if (v < 0) continue;
      rtt_sum += v;
      ++rtt_count;
    }
    if (rtt_count > 0) s.rttMs = rtt_sum / rtt_count;
    const LoadedProbe::State* a = state_at(from);
    const LoadedProbe::State* b = state_at(to);
    if (upload && a != nullptr && b != nullptr) {
      // The counts are running totals: 40 at the start and 47 at the end give 7. The sum can fall
      // when a connection drops out of the readings, hence the floor of 0.
      s.retransmits = std::max<int64_t>(0, b->retransmits - a->retransmits);
    }
  }
  // The reported duration takes precedence over the samples' span: a final report at 10000 ms
  // after 6 s gives the window from 4000 to 10000.
  if (r->finalReportMs > 0 && r->durationSec > 0) {
    last_ms = r->finalReportMs;
    first_ms = r->finalReportMs - static_cast<int64_t>(r->durationSec * 1000);
  }
  if (last_ms > first_ms) {
    r->loadedLatency = ToLatency(probe_->Figures(first_ms, last_ms));
    const LoadedProbe::State* a = state_at(first_ms);
    const LoadedProbe::State* b = state_at(last_ms);
    if (upload && a != nullptr && b != nullptr) {
      r->retransmits = std::max<int64_t>(0, b->retransmits - a->retransmits);
    }
  }
}

}  // namespace runner
