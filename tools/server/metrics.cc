/*
 * Counts sessions, refusals, lowered hellos and probes under one mutex, and turns them into
 * Prometheus text. The counting methods touch a map entry by its label, which creates it at zero
 * on first use, so a label shows up in the output only after its first event. Render joins these
 * counters with the values its caller collected in Outside. A session must be reported as ended
 * under the same mode string it was started with.
 */
#include "tools/server/metrics.h"

#include <sstream>

namespace server {
namespace {

// The two header lines go before the samples of a family, so the name must match the one in the
// sample lines that follow.
void Family(std::ostringstream& out, const char* name, const char* type, const char* help) {
  out << "# HELP " << name << " " << help << "\n# TYPE " << name << " " << type << "\n";
}

// Keys are written without escaping, so a label must hold no quote, backslash or line break. An
// empty map writes nothing and leaves the family with its headers alone.
void Labelled(std::ostringstream& out, const char* name, const char* label,
              const std::map<std::string, int64_t>& values) {
  for (const auto& v : values)
    out << name << "{" << label << "=\"" << v.first << "\"} " << v.second << "\n";
}

}  // namespace

void Metrics::SessionStarted(const std::string& mode) {
  ts::MutexLock lock(&mutex_);
  ++running_[mode];
  ++started_[mode];
}

void Metrics::SessionEnded(const std::string& mode) {
  ts::MutexLock lock(&mutex_);
  // The entry stays at 0 after the last session, so the gauge goes on reporting the mode.
  --running_[mode];
}

void Metrics::Refused(const std::string& reason) {
  ts::MutexLock lock(&mutex_);
  ++refused_[reason];
}

void Metrics::Lowered(const std::string& what) {
  ts::MutexLock lock(&mutex_);
  ++lowered_[what];
}

void Metrics::Probed() {
  ts::MutexLock lock(&mutex_);
  ++probes_;
}

int64_t Metrics::refused(const std::string& reason) const {
  ts::MutexLock lock(&mutex_);
  // A lookup with find adds no entry, so asking for a reason never makes it appear in the rendered
  // text.
  auto it = refused_.find(reason);
  return it == refused_.end() ? 0 : it->second;
}

int64_t Metrics::running() const {
  ts::MutexLock lock(&mutex_);
  int64_t n = 0;
  for (const auto& v : running_) n += v.second;
  return n;
}

std::string Metrics::Render(const Outside& o) const {
  std::ostringstream out;
  // Held to the end so that running, started and refused counts belong to one moment; the values
  // in Outside were read earlier by the caller.
  ts::MutexLock lock(&mutex_);
  Family(out, "varno_build_info", "gauge", "The build of this server: 1, with its revision.");
  out << "varno_build_info{revision=\"" << VARNO_SERVER_REVISION << "\",compiler=\"" << __VERSION__
      << "\"} 1\n";
  Family(out, "varno_sessions_running", "gauge", "Sessions being served, by mode.");
  Labelled(out, "varno_sessions_running", "mode", running_);
  Family(out, "varno_sessions_total", "counter", "Sessions started, by mode.");
  Labelled(out, "varno_sessions_total", "mode", started_);
  Family(out, "varno_connections_waiting_hello", "gauge",
         "Connections accepted whose hello has not arrived yet.");
  out << "varno_connections_waiting_hello " << o.pending << "\n";
  Family(out, "varno_refusals_total", "counter", "Connections closed without a test, by reason.");
  Labelled(out, "varno_refusals_total", "reason", refused_);
  Family(out, "varno_probes_total", "counter",
         "Connections closed by the client before their first byte.");
  out << "varno_probes_total " << probes_ << "\n";
  Family(out, "varno_limits_applied_total", "counter",
         "Hellos whose rate or time was lowered to a limit, by limit.");
  Labelled(out, "varno_limits_applied_total", "limit", lowered_);
  Family(out, "varno_bytes_total", "counter", "Bytes moved on connections and datagrams.");
  out << "varno_bytes_total{direction=\"sent\"} " << o.bytesSent << "\n";
  out << "varno_bytes_total{direction=\"received\"} " << o.bytesReceived << "\n";
  Family(out, "varno_udp_dropped_total", "counter", "UDP datagrams dropped, by reason.");
  out << "varno_udp_dropped_total{reason=\"short\"} " << o.udpShort << "\n";
  out << "varno_udp_dropped_total{reason=\"foreign-address\"} " << o.udpForeign << "\n";
  out << "varno_udp_dropped_total{reason=\"unclaimed\"} " << o.udpUnclaimed << "\n";
  Family(out, "varno_memory_resident_bytes", "gauge", "Resident size of the server process.");
  out << "varno_memory_resident_bytes " << o.residentBytes << "\n";
  Family(out, "varno_memory_heap_bytes", "gauge", "Heap memory the server has allocated.");
  out << "varno_memory_heap_bytes " << o.heapBytes << "\n";
  Family(out, "varno_draining", "gauge", "1 while the server drains after SIGTERM.");
  out << "varno_draining " << (o.draining ? 1 : 0) << "\n";
  return out.str();
}

}  // namespace server
