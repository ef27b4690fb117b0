// The steps that set the engine's figures beside an emulated link's
// per-packet log (tools/linkemu/packet_log.h), for the emulated-link
// tests: reading a flow out of the log, the truth of each result line or
// QoS record over its own span, the pulse windows the link passed, and
// the tables the tests print. Each step only computes; the tests keep
// their checks and bounds. Times are the log's microseconds unless a name
// says wall ms (the log's time 0 is the link's start on the wall clock).
#ifndef VARNO_ENGINE_TESTING_LINK_LOG_ANALYSIS_H_
#define VARNO_ENGINE_TESTING_LINK_LOG_ANALYSIS_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/records/qos_record.h"
#include "engine/testing/e2e_support.h"
#include "tools/linkemu/packet_log.h"
#include "tools/linkemu/tcp_delivery.h"

namespace varno_testing {

// ---- TCP: every result line against what the link delivered.

// One result line placed on the wall clock, with the link's rate over the
// same span (bit/s).
struct LineTruth {
  ResultLine line;
  bool isFinal = false;   // kind 2 or 5: its span is the whole TOTAL_MS
  int64_t endWallMs = 0;  // where the line's interval ended
  int64_t spanMs = 0;     // MS of a progress line, TOTAL_MS of the final
  double truthBps = 0;
};

struct TcpLineComparison {
  std::vector<LineTruth> lines;  // in the order of the result lines
  double fastestBps = 0;         // the highest truth of a progress line
  std::string table;             // one row per line, for the test's output
};

// The wall ms of the engine's TOTAL_MS 0: the line that reached the test
// soonest after its interval ended fixes it (the others may wait in the
// pipe). INT64_MAX for no line.
int64_t EngineZeroWallMs(const std::vector<ResultLine>& lines);

// Each line's span on the wall clock (from EngineZeroWallMs) against the
// bytes `delivered` counted over it; `linkZeroWallMs` is the log's time 0.
TcpLineComparison CompareLinesWithDelivery(const std::vector<ResultLine>& lines,
                                           const linkemu::TcpDelivery& delivered,
                                           int64_t linkZeroWallMs);

// ---- UDP: loss and jitter against the datagrams the link passed.

// The flow's data datagrams (UDP, payload of 1,000 bytes or more) to
// `port`, in the order they reached the link.
std::vector<linkemu::PacketRecord> DataDatagramsTo(
    const std::vector<linkemu::PacketRecord>& records, int port);

// The RFC 3550 jitter the sender's own timing adds, as the link saw it: the
// gaps between the flow's data datagrams to `port` arriving at the link
// against their mean gap (the sender paces them evenly), in ms.
double SenderPacingJitterMs(const std::vector<linkemu::PacketRecord>& records, int port);

// The flow's data datagrams to `port` that the link dropped after the last
// one it passed, in the order they reached it.
int64_t DroppedAfterTheLastPassed(const std::vector<linkemu::PacketRecord>& records, int port);

// A figure of varno-runner's JSON ("loss_percent" or "jitter_ms" of the
// final); -1 when it is missing.
double FinalFigure(const std::string& json, const std::string& key);

// The server's data datagrams as the link saw them, in sequence order: the
// server numbers them from 1 and sends them in order, and the link keeps
// the order, so the n-th to arrive at the link is number n.
struct StreamLog {
  std::vector<linkemu::PacketRecord> bySeq;  // [n - 1]: datagram n
  int64_t startWallMs = 0;

  // The data datagrams (payload of 1,000 bytes or more) from `serverPort`
  // in `records`, the log of the direction towards the client.
  static StreamLog FromServer(const std::vector<linkemu::PacketRecord>& records, int serverPort,
                              int64_t startWallMs);

  // The highest number the engine can have received by wall time `t` (a
  // record's stamp): every passed datagram that left the link `margin` ms
  // before it has surely reached the engine's receive thread, none that
  // left more than `late` ms after it (the stamp is whole ms, and a
  // datagram's figures may be taken a moment before its bytes).
  std::pair<int64_t, int64_t> HighestBy(int64_t t, int64_t margin, int64_t late) const;
  // Datagrams numbered in (from, to] that the link dropped.
  int64_t Drops(int64_t from, int64_t to) const;
  // Of the passed datagrams that left the link in (from, to] (wall ms): the
  // mean absolute change of their transit between consecutive ones, and
  // the RFC 3550 running estimate's values over them (J += (|D| - J) / 16,
  // run from the stream's start), both in ms.
  void Jitter(int64_t fromWall, int64_t toWall, double* meanMs, std::vector<double>* rfc) const;
};

// What the log says of one QoS record's span (from the previous record's
// stamp, or the first interval's start, to its own).
struct RecordTruth {
  int64_t sureLost = 0, mayLost = 0;           // drops surely, or possibly, in the span
  int64_t fewestPackets = 0, mostPackets = 0;  // datagrams it may have received
  double linkJitterMeanMs = 0;                 // mean change of the link's delays in the span
};

struct StreamComparison {
  std::vector<RecordTruth> records;  // one per record given
  // The whole span, first record's start to the last record's stamp, with
  // the RFC 3550 estimate's values of the link's delays over it.
  RecordTruth total;
  std::vector<double> totalRfcMs;
  std::string table;  // one row per record, for the test's output
};

// Every record (progress records, then the final) against the stream's
// log; `margin` and `late` as in StreamLog::HighestBy.
StreamComparison CompareRecordsWithStream(const StreamLog& log,
                                          const std::vector<wire::QosRecord>& records,
                                          int64_t margin, int64_t late);

// The population standard deviation of `values` (not empty).
double Spread(const std::vector<double>& values);

// ---- Pulse: the windows the link passed.

// One pulse window as it left the link: its data datagrams' payload and
// the span from the first one's departure to the last one's (ms: wall ms,
// or the log's, as its reader says).
struct LinkWindow {
  int64_t bytes = 0;
  double firstMs = 0, lastMs = 0;
  double Bps() const { return lastMs > firstMs ? bytes * 8e3 / (lastMs - firstMs) : 0; }
};

// The link's windows of the data datagrams from `serverPort` that it
// passed (the log towards the client): runs more than 300 ms apart, on
// the wall clock.
std::vector<LinkWindow> PulseWindowsFrom(const std::vector<linkemu::PacketRecord>& records,
                                         int serverPort, int64_t linkZeroWallMs);

// The window that ended nearest wall time `ms` (a record's stamp, its last
// receive); `windows` is not empty.
const LinkWindow& NearestWindow(const std::vector<LinkWindow>& windows, double ms);

// Every window together: their bytes, and the sum of their spans in ms.
std::pair<int64_t, double> WindowsTotal(const std::vector<LinkWindow>& windows);

// The data datagrams to `serverPort` (the log towards the server): those
// the link passed as one window (log ms) from the first to the last, and
// the number it dropped.
std::pair<LinkWindow, int64_t> PassedAndDroppedTo(const std::vector<linkemu::PacketRecord>& records,
                                                  int serverPort);

}  // namespace varno_testing

#endif  // VARNO_ENGINE_TESTING_LINK_LOG_ANALYSIS_H_
