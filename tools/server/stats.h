// Byte counts of the server's connections: live counters that the sessions
// bump, a sampler that records them every 100 ms (--sample-ms) and logs them every second,
// and the summary line written when a connection ends.
//
// Threads: sessions add to their ConnectionStats (atomics) from their own
// thread; the sampler thread and Finish take StatsBook's mutex.
#ifndef VARNO_TOOLS_SERVER_STATS_H_
#define VARNO_TOOLS_SERVER_STATS_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/mutex.h"
#include "tools/server/server_log.h"

namespace server {

int64_t NowMs();  // wall clock, ms since the epoch (the engine's clock)

struct ConnectionStats {
  int id = 0;
  int port = 0;
  std::string peer;
  // From the hello (StatsBook::Describe); guarded by the book.
  std::string mode = "none";
  uint32_t clientId = 0;
  int32_t threadcount = 0;
  int32_t time = 0;
  int64_t startMs = 0;
  std::atomic<int64_t> sent{0};
  std::atomic<int64_t> received{0};
  // [ms, sent, received], every 100 ms while live; guarded by the book.
  std::vector<std::array<int64_t, 3>> samples;
  int64_t loggedSent = 0, loggedReceived = 0;  // sampler thread only
  LogBudget log;                               // the session's lines (its thread only)
};

class StatsBook {
 public:
  // Empty paths disable the log / the summary. False when a file cannot be
  // opened.
  // `sample_ms`: how often the byte counts of every connection are sampled.
  bool Open(const std::string& log_path, const std::string& summary_path, int sample_ms,
            std::string* error);
  ~StatsBook();

  std::shared_ptr<ConnectionStats> Add(int port, const std::string& peer) EXCLUDES(mutex_);
  // Records what the hello asked for.
  void Describe(ConnectionStats* stats, const std::string& mode, uint32_t client_id,
                int32_t threadcount, int32_t time) EXCLUDES(mutex_);
  // Takes a last sample and writes the summary line with `end` as reason.
  void Finish(const std::shared_ptr<ConnectionStats>& stats, const std::string& end)
      EXCLUDES(mutex_);
  void Stop() EXCLUDES(mutex_);
  // Bytes of every connection so far, finished and live.
  void Totals(int64_t* sent, int64_t* received) EXCLUDES(mutex_);

 private:
  void SamplerThread() EXCLUDES(mutex_);
  void SampleLocked(ConnectionStats& s, int64_t now) REQUIRES(mutex_);
  void WriteSummaryLocked(const ConnectionStats& s, int64_t end_ms, const std::string& end)
      REQUIRES(mutex_);

  ts::Mutex mutex_;
  ts::CondVar wake_;
  bool stopping_ GUARDED_BY(mutex_) = false;
  int sample_ms_ = 100;
  int next_id_ GUARDED_BY(mutex_) = 1;
  std::vector<std::shared_ptr<ConnectionStats>> live_ GUARDED_BY(mutex_);
  int64_t finished_sent_ GUARDED_BY(mutex_) = 0;
  int64_t finished_received_ GUARDED_BY(mutex_) = 0;
  FILE* log_ = nullptr;
  bool log_is_stderr_ = false;
  FILE* summary_ = nullptr;
  std::thread sampler_;
};

}  // namespace server

#endif  // VARNO_TOOLS_SERVER_STATS_H_
