// What a download's sending kernel knows of its connection (TCP_INFO): the
// smoothed and smallest round trip, retransmissions and the delivery rate,
// as a measurement platform's server keeps beside each throughput figure,
// once a second per download session. A TcpStateHistograms collects the
// sessions' readings for the metrics endpoint.
//
// Threads: ReadTcpSenderState and FormatTcpSenderState anywhere;
// TcpStateHistograms from any thread (one mutex).
#ifndef VARNO_TOOLS_SERVER_TCP_SENDER_STATE_H_
#define VARNO_TOOLS_SERVER_TCP_SENDER_STATE_H_

#include <array>
#include <cstdint>
#include <string>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace server {

struct TcpSenderState {
  bool ok = false;
  double rttMs = 0, minRttMs = 0, rttVarMs = 0;
  uint32_t totalRetrans = 0;
  uint32_t cwnd = 0;            // segments
  double deliveryRateBps = -1;  // -1 where the kernel does not report it (before 4.9)
  uint64_t bytesAcked = 0;
};

TcpSenderState ReadTcpSenderState(int fd);

// "srtt_ms=%.2f min_rtt_ms=%.2f rttvar_ms=%.2f retrans=%u cwnd=%u
// delivery_mbps=%.2f" (delivery_mbps=- where unknown).
std::string FormatTcpSenderState(const TcpSenderState& s);

// Histograms of the readings: smoothed round trip and smallest round trip
// in ms, and the retransmissions each session made.
class TcpStateHistograms {
 public:
  // Upper bounds of the round-trip buckets, ms; +Inf follows.
  static constexpr std::array<double, 12> kRttBoundsMs = {1,   2,   5,   10,   20,   50,
                                                          100, 200, 500, 1000, 2000, 5000};
  static constexpr std::array<double, 8> kRetransBounds = {0, 1, 2, 5, 10, 50, 100, 1000};

  // One reading of a running session.
  void AddReading(const TcpSenderState& s);
  // A session's last reading, once it ended.
  void AddSessionEnd(const TcpSenderState& s);
  // The Prometheus text of the three histograms.
  std::string Render() const;

 private:
  template <size_t N>
  struct Histogram {
    std::array<uint64_t, N + 1> counts{};  // the last: above every bound
    double sum = 0;
    uint64_t count = 0;
    void Add(const std::array<double, N>& bounds, double v);
    void Render(const std::string& name, const std::string& help,
                const std::array<double, N>& bounds, std::string* out) const;
  };

  mutable ts::Mutex mutex_;
  Histogram<kRttBoundsMs.size()> srtt_ GUARDED_BY(mutex_);
  Histogram<kRttBoundsMs.size()> min_rtt_ GUARDED_BY(mutex_);
  Histogram<kRetransBounds.size()> retrans_ GUARDED_BY(mutex_);
};

}  // namespace server

#endif  // VARNO_TOOLS_SERVER_TCP_SENDER_STATE_H_
