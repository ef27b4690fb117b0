// Counters of the whole server for the metrics endpoint: sessions by mode
// (running and started), refusals by reason, limits applied, and the
// Prometheus text rendering. Bytes and datagram drops are read from their
// owners (StatsBook, UdpPort) when a scrape renders them.
//
// Threads: every method from any thread (one mutex).
#ifndef VARNO_TOOLS_SERVER_METRICS_H_
#define VARNO_TOOLS_SERVER_METRICS_H_

#include <cstdint>
#include <map>
#include <string>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace server {

class Metrics {
 public:
  void SessionStarted(const std::string& mode);
  void SessionEnded(const std::string& mode);
  void Refused(const std::string& reason);
  void Lowered(const std::string& what);
  void Probed();
  int64_t refused(const std::string& reason) const;
  int64_t running() const;

  // Values that other objects own.
  struct Outside {
    int64_t bytesSent = 0, bytesReceived = 0;
    int64_t udpShort = 0, udpForeign = 0, udpUnclaimed = 0;
    int64_t pending = 0;  // connections waiting for their hello
    int64_t residentBytes = 0, heapBytes = 0;
    bool draining = false;
  };
  // The Prometheus text exposition (format 0.0.4).
  std::string Render(const Outside& outside) const;

 private:
  mutable ts::Mutex mutex_;
  std::map<std::string, int64_t> running_ GUARDED_BY(mutex_);  // by mode
  std::map<std::string, int64_t> started_ GUARDED_BY(mutex_);  // by mode
  std::map<std::string, int64_t> refused_ GUARDED_BY(mutex_);  // by reason
  std::map<std::string, int64_t> lowered_ GUARDED_BY(mutex_);  // by limit
  int64_t probes_ GUARDED_BY(mutex_) = 0;
};

}  // namespace server

#endif  // VARNO_TOOLS_SERVER_METRICS_H_
