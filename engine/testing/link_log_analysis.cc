/*
 * Reduces a link's per-packet log to figures that stand beside the engine's own. For TCP, the
 * result lines first yield the engine's zero on the wall clock, and each line's span is then
 * measured against delivered bytes. For UDP, a StreamLog numbers the server's datagrams, and its
 * bounds, drop counts and jitter feed the comparison of records. The remaining functions filter
 * the raw records directly, taking protocol 17 with at least 1000 bytes of payload as data and
 * fate 'P' as passed.
 */
#include "engine/testing/link_log_analysis.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace varno_testing {

using linkemu::PacketRecord;

// Each difference is the true zero plus that line's reading delay, so the smallest holds the least
// delay. Lines read at 51035 and 52010 with totals 1000 and 2000 give 50035 and 50010, hence
// 50010.
int64_t EngineZeroWallMs(const std::vector<ResultLine>& lines) {
  int64_t zero = INT64_MAX;
  for (const ResultLine& r : lines) zero = std::min(zero, r.atMs - r.totalMs);
  return zero;
}

TcpLineComparison CompareLinesWithDelivery(const std::vector<ResultLine>& lines,
                                           const linkemu::TcpDelivery& delivered,
                                           int64_t linkZeroWallMs) {
  // Wall ms become log microseconds before the lookup. The factor 8e3 turns bytes per ms into bits
  // per second: 2000 bytes over 1000 ms make 16000.
  auto truthBps = [&](int64_t fromWallMs, int64_t toWallMs) {
    const int64_t bytes = delivered.At((toWallMs - linkZeroWallMs) * 1000) -
                          delivered.At((fromWallMs - linkZeroWallMs) * 1000);
    return static_cast<double>(bytes) * 8e3 / static_cast<double>(toWallMs - fromWallMs);
  };
  const int64_t zero = EngineZeroWallMs(lines);
  TcpLineComparison out;
  out.table = "kind total_ms ms engine_bps truth_bps (read +ms)\n";
  for (const ResultLine& r : lines) {
    LineTruth t;
    t.line = r;
    t.endWallMs = zero + r.totalMs;
    t.isFinal = r.kind == 2 || r.kind == 5;
    t.spanMs = t.isFinal ? r.totalMs : r.ms;
    t.truthBps = truthBps(t.endWallMs - t.spanMs, t.endWallMs);
    // The final's truth averages the whole run, so it is kept out of the fastest progress rate.
    if (!t.isFinal) out.fastestBps = std::max(out.fastestBps, t.truthBps);
    out.table += std::to_string(r.kind) + " " + std::to_string(r.totalMs) + " " +
                 std::to_string(t.spanMs) + " " + std::to_string(t.isFinal ? r.average : r.speed) +
                 " " + std::to_string(std::llround(t.truthBps)) + " +" +
                 std::to_string(r.atMs - t.endWallMs) + "\n";
    out.lines.push_back(t);
  }
  return out;
}

std::vector<PacketRecord> DataDatagramsTo(const std::vector<PacketRecord>& records, int port) {
  std::vector<PacketRecord> flow;
  for (const PacketRecord& r : records)
    if (r.proto == 17 && r.dport == port && r.payload >= 1000) flow.push_back(r);
  // The log need not be in arrival order: a passed datagram can be listed after later arrivals
  // that were dropped. Equal arrivals keep their log order.
  std::stable_sort(flow.begin(), flow.end(), [](const PacketRecord& a, const PacketRecord& b) {
    return a.arrivalUs < b.arrivalUs;
  });
  return flow;
}

double SenderPacingJitterMs(const std::vector<PacketRecord>& records, int port) {
  std::vector<int64_t> at;
  for (const PacketRecord& r : DataDatagramsTo(records, port)) at.push_back(r.arrivalUs);
  // Two arrivals have a single gap, which equals its own mean, so there is nothing to measure.
  if (at.size() < 3) return 0;
  const double mean = static_cast<double>(at.back() - at.front()) / (at.size() - 1);
  double j = 0;
  // Gaps of 1500, 500 and 1000 us have mean 1000, so j runs 31.25, 60.55, 56.76 us and the result
  // is about 0.057 ms.
  for (size_t i = 1; i < at.size(); ++i) j += (std::fabs(at[i] - at[i - 1] - mean) - j) / 16;
  return j / 1000;
}

int64_t DroppedAfterTheLastPassed(const std::vector<PacketRecord>& records, int port) {
  const std::vector<PacketRecord> flow = DataDatagramsTo(records, port);
  int64_t n = 0;
  // Walks back from the latest arrival and stops at the first passed one. A flow with none passed
  // counts in full.
  for (auto it = flow.rbegin(); it != flow.rend() && it->fate != 'P'; ++it) ++n;
  return n;
}

double FinalFigure(const std::string& json, const std::string& key) {
  const size_t at = json.find("\"final\"");
  // Searching from "final" onwards skips the same key in earlier samples.
  const size_t k = json.find("\"" + key + "\": ", at);
  if (at == std::string::npos || k == std::string::npos) return -1;
  // The 4 covers the key's two quotes, the colon and the space.
  return atof(json.c_str() + k + key.size() + 4);
}

StreamLog StreamLog::FromServer(const std::vector<PacketRecord>& records, int serverPort,
                                int64_t startWallMs) {
  StreamLog log;
  log.startWallMs = startWallMs;
  for (const PacketRecord& r : records)
    if (r.proto == 17 && r.sport == serverPort && r.payload >= 1000) log.bySeq.push_back(r);
  // Dropped datagrams stay in the list, because numbering by position would shift without them.
  std::stable_sort(
      log.bySeq.begin(), log.bySeq.end(),
      [](const PacketRecord& a, const PacketRecord& b) { return a.arrivalUs < b.arrivalUs; });
  return log;
}

std::pair<int64_t, int64_t> StreamLog::HighestBy(int64_t t, int64_t margin, int64_t late) const {
  const int64_t sure = (t - margin - startWallMs) * 1000, may = (t + late - startWallMs) * 1000;
  int64_t lo = 0, hi = 0;
  for (size_t i = 0; i < bySeq.size(); ++i) {
    if (bySeq[i].fate != 'P') continue;
    // A later match overwrites an earlier one, leaving the highest number. With start 1000, t
    // 1030, margin 10 and late 5, the limits are 20000 and 35000 us.
    if (bySeq[i].departureUs <= sure) lo = static_cast<int64_t>(i) + 1;
    if (bySeq[i].departureUs <= may) hi = static_cast<int64_t>(i) + 1;
  }
  return {lo, hi};
}

int64_t StreamLog::Drops(int64_t from, int64_t to) const {
  int64_t n = 0;
  // Index s holds datagram s + 1, so starting at `from` excludes number `from` itself.
  // Out-of-range ends are clamped, and a reversed range counts 0.
  for (int64_t s = std::max<int64_t>(from, 0); s < to && s < static_cast<int64_t>(bySeq.size());
       ++s)
    n += bySeq[static_cast<size_t>(s)].fate != 'P';
  return n;
}

void StreamLog::Jitter(int64_t fromWall, int64_t toWall, double* meanMs,
                       std::vector<double>* rfc) const {
  const int64_t from = (fromWall - startWallMs) * 1000, to = (toWall - startWallMs) * 1000;
  double sum = 0, j = 0;
  int64_t n = 0, prev = 0;
  bool havePrev = false;
  for (const PacketRecord& r : bySeq) {
    if (r.fate != 'P') continue;
    const int64_t transit = r.departureUs - r.arrivalUs;
    if (havePrev) {
      const double d = std::fabs(static_cast<double>(transit - prev));
      // Updated before the span check, so the estimate carries history from the stream's start
      // into any span.
      j += (d - j) / 16;
      // The half-open span keeps a datagram on a shared boundary from counting in two neighbouring
      // records.
      if (r.departureUs > from && r.departureUs <= to) {
        sum += d;
        ++n;
        rfc->push_back(j / 1000);
      }
    }
    prev = transit;
    havePrev = true;
  }
  *meanMs = n > 0 ? sum / n / 1000 : 0;
}

StreamComparison CompareRecordsWithStream(const StreamLog& log,
                                          const std::vector<wire::QosRecord>& records,
                                          int64_t margin, int64_t late) {
  StreamComparison out;
  if (records.empty()) return out;
  const int64_t spanStart =
      static_cast<int64_t>(records[0].reportTime) - records[0].interval.durationMs;
  std::pair<int64_t, int64_t> prev = log.HighestBy(spanStart, margin, late);
  const std::pair<int64_t, int64_t> first = prev;
  int64_t prevWall = spanStart;
  out.table = "record packets lost [sure, may] jitter link_mean\n";
  for (size_t i = 0; i < records.size(); ++i) {
    const wire::QosRecord& r = records[i];
    const int64_t t = static_cast<int64_t>(r.reportTime);
    const std::pair<int64_t, int64_t> now = log.HighestBy(t, margin, late);
    RecordTruth truth;
    // The sure range runs from the highest number possibly counted before to the lowest bound now;
    // the possible range takes the outer ends. Bounds {0, 1} then {1, 4} give drops in (1, 1] and
    // (0, 4]. The packet bounds are differences of numbers, so they include dropped datagrams.
    truth.sureLost = log.Drops(prev.second, now.first);
    truth.mayLost = log.Drops(prev.first, now.second);
    truth.fewestPackets = now.first - prev.second;
    truth.mostPackets = now.second - prev.first;
    std::vector<double> rfc;
    log.Jitter(prevWall, t, &truth.linkJitterMeanMs, &rfc);
    out.table += std::to_string(i) + " " + std::to_string(r.interval.packets) + " " +
                 std::to_string(r.interval.lost) + " [" + std::to_string(truth.sureLost) + ", " +
                 std::to_string(truth.mayLost) + "] " + std::to_string(r.interval.jitter) + " " +
                 std::to_string(truth.linkJitterMeanMs) + "\n";
    out.records.push_back(truth);
    prev = now;
    prevWall = t;
  }
  // Taken from the outermost bounds rather than summed, so a drop that could fall in either of two
  // records is still surely lost in the total.
  out.total.sureLost = log.Drops(first.second, prev.first);
  out.total.mayLost = log.Drops(first.first, prev.second);
  out.total.fewestPackets = prev.first - first.second;
  out.total.mostPackets = prev.second - first.first;
  log.Jitter(spanStart, static_cast<int64_t>(records.back().reportTime),
             &out.total.linkJitterMeanMs, &out.totalRfcMs);
  return out;
}

// Divides by the full count, not one less: {1, 3} gives 1.
double Spread(const std::vector<double>& values) {
  double m = 0, v = 0;
  for (double x : values) m += x / values.size();
  for (double x : values) v += (x - m) * (x - m) / values.size();
  return std::sqrt(v);
}

std::vector<LinkWindow> PulseWindowsFrom(const std::vector<PacketRecord>& records, int serverPort,
                                         int64_t linkZeroWallMs) {
  std::vector<LinkWindow> windows;
  // Far enough back that the first datagram opens a window, so back() below has an element.
  double prevMs = -1e9;
  for (const PacketRecord& r : records) {
    if (r.fate != 'P' || r.proto != 17 || r.sport != serverPort || r.payload < 1000) continue;
    const double at = linkZeroWallMs + r.departureUs / 1000.0;
    // A gap of exactly 300 ms stays in the same window.
    if (at - prevMs > 300) windows.push_back({0, at, at});
    windows.back().bytes += r.payload;
    windows.back().lastMs = at;
    prevMs = at;
  }
  return windows;
}

// Distance is measured to a window's end, and a tie keeps the earlier one. The reference points
// into `windows`, which must outlive it.
const LinkWindow& NearestWindow(const std::vector<LinkWindow>& windows, double ms) {
  const LinkWindow* w = &windows[0];
  for (const LinkWindow& c : windows)
    if (std::fabs(c.lastMs - ms) < std::fabs(w->lastMs - ms)) w = &c;
  return *w;
}

std::pair<int64_t, double> WindowsTotal(const std::vector<LinkWindow>& windows) {
  int64_t bytes = 0;
  double ms = 0;
  for (const LinkWindow& w : windows) {
    bytes += w.bytes;
    // Gaps between windows are left out: spans of 200 and 350 ms total 550.
    ms += w.lastMs - w.firstMs;
  }
  return {bytes, ms};
}

std::pair<LinkWindow, int64_t> PassedAndDroppedTo(const std::vector<PacketRecord>& records,
                                                  int serverPort) {
  LinkWindow passed;
  int64_t dropped = 0;
  for (const PacketRecord& r : records) {
    if (r.proto != 17 || r.dport != serverPort || r.payload < 1000) continue;
    if (r.fate != 'P') {
      ++dropped;
      continue;
    }
    const double at = r.departureUs / 1000.0;
    // Zero bytes marks the first passed datagram, since each one counted adds at least 1000.
    if (passed.bytes == 0) passed.firstMs = at;
    passed.bytes += r.payload;
    passed.lastMs = at;
  }
  return {passed, dropped};
}

}  // namespace varno_testing
