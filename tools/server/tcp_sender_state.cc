#include "tools/server/tcp_sender_state.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

namespace server {

TcpSenderState ReadTcpSenderState(int fd) {
  TcpSenderState s;
  tcp_info info;
  memset(&info, 0, sizeof(info));
  socklen_t length = sizeof(info);
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return s;
  s.ok = true;
  s.rttMs = info.tcpi_rtt / 1000.0;
  s.rttVarMs = info.tcpi_rttvar / 1000.0;
  s.minRttMs = s.rttMs;
  s.totalRetrans = info.tcpi_total_retrans;
  s.cwnd = info.tcpi_snd_cwnd;
  const auto has = [length](size_t offset, size_t size) { return length >= offset + size; };
  if (has(offsetof(tcp_info, tcpi_bytes_acked), sizeof(info.tcpi_bytes_acked))) {
    s.bytesAcked = info.tcpi_bytes_acked;
  }
  if (has(offsetof(tcp_info, tcpi_min_rtt), sizeof(info.tcpi_min_rtt)) &&
      info.tcpi_min_rtt != ~0u && info.tcpi_min_rtt != 0) {
    s.minRttMs = info.tcpi_min_rtt / 1000.0;
  }
  if (has(offsetof(tcp_info, tcpi_delivery_rate), sizeof(info.tcpi_delivery_rate))) {
    s.deliveryRateBps = static_cast<double>(info.tcpi_delivery_rate) * 8;  // bytes per second
  }
  return s;
}

std::string FormatTcpSenderState(const TcpSenderState& s) {
  char delivery[32] = "-";
  if (s.deliveryRateBps >= 0) snprintf(delivery, sizeof(delivery), "%.2f", s.deliveryRateBps / 1e6);
  char text[192];
  snprintf(text, sizeof(text),
           "srtt_ms=%.2f min_rtt_ms=%.2f rttvar_ms=%.2f retrans=%u cwnd=%u delivery_mbps=%s",
           s.rttMs, s.minRttMs, s.rttVarMs, s.totalRetrans, s.cwnd, delivery);
  return text;
}

template <size_t N>
void TcpStateHistograms::Histogram<N>::Add(const std::array<double, N>& bounds, double v) {
  size_t i = 0;
  while (i < N && v > bounds[i]) ++i;
  ++counts[i];
  sum += v;
  ++count;
}

template <size_t N>
void TcpStateHistograms::Histogram<N>::Render(const std::string& name, const std::string& help,
                                              const std::array<double, N>& bounds,
                                              std::string* out) const {
  char line[160];
  *out += "# HELP " + name + " " + help + "\n# TYPE " + name + " histogram\n";
  uint64_t cumulative = 0;
  for (size_t i = 0; i <= N; ++i) {
    cumulative += counts[i];
    if (i < N) {
      snprintf(line, sizeof(line), "%s_bucket{le=\"%g\"} %llu\n", name.c_str(), bounds[i],
               static_cast<unsigned long long>(cumulative));
    } else {
      snprintf(line, sizeof(line), "%s_bucket{le=\"+Inf\"} %llu\n", name.c_str(),
               static_cast<unsigned long long>(cumulative));
    }
    *out += line;
  }
  snprintf(line, sizeof(line), "%s_sum %g\n%s_count %llu\n", name.c_str(), sum, name.c_str(),
           static_cast<unsigned long long>(count));
  *out += line;
}

void TcpStateHistograms::AddReading(const TcpSenderState& s) {
  if (!s.ok) return;
  ts::MutexLock lock(&mutex_);
  srtt_.Add(kRttBoundsMs, s.rttMs);
  min_rtt_.Add(kRttBoundsMs, s.minRttMs);
}

void TcpStateHistograms::AddSessionEnd(const TcpSenderState& s) {
  if (!s.ok) return;
  ts::MutexLock lock(&mutex_);
  retrans_.Add(kRetransBounds, s.totalRetrans);
}

std::string TcpStateHistograms::Render() const {
  ts::MutexLock lock(&mutex_);
  std::string out;
  srtt_.Render("varno_tcp_srtt_ms", "Smoothed round trip of download sessions, once a second.",
               kRttBoundsMs, &out);
  min_rtt_.Render("varno_tcp_min_rtt_ms",
                  "Smallest round trip of download sessions, once a second.", kRttBoundsMs, &out);
  retrans_.Render("varno_tcp_session_retransmits", "Retransmitted segments per download session.",
                  kRetransBounds, &out);
  return out;
}

}  // namespace server
