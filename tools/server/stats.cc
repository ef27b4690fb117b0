/*
 * Tracks the bytes of each connection and writes them as log lines and one JSON summary line per
 * connection. Add puts a connection on the live list, the sampler thread records its counters at
 * intervals, and Finish takes it off, moves its bytes to the finished totals and writes the
 * summary. Sessions raise the atomic counters without the mutex, which guards the lists, samples
 * and descriptions. Once the sampler runs, both files are written under that mutex, so lines do
 * not mix. Open starts the sampler and is to be called once.
 */
#include "tools/server/stats.h"

#include <sys/time.h>

#include <algorithm>
#include <chrono>

namespace server {

int64_t NowMs() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

bool StatsBook::Open(const std::string& log_path, const std::string& summary_path, int sample_ms,
                     std::string* error) {
  // Zero or a negative interval falls back to 100 ms.
  sample_ms_ = sample_ms > 0 ? sample_ms : 100;
  if (log_path == "-") {
    log_ = stderr;
    log_is_stderr_ = true;
  } else if (!log_path.empty()) {
    log_ = fopen(log_path.c_str(), "a");
    if (log_ == nullptr) {
      *error = "cannot open log " + log_path;
      return false;
    }
  }
  if (!summary_path.empty()) {
    summary_ = fopen(summary_path.c_str(), "a");
    if (summary_ == nullptr) {
      *error = "cannot open summary " + summary_path;
      return false;
    }
  }
  // Started last: a failed Open leaves no thread behind, and the sampler finds both files already
  // set. A log opened before the summary failed is closed by the destructor.
  sampler_ = std::thread(&StatsBook::SamplerThread, this);
  return true;
}

StatsBook::~StatsBook() {
  // The sampler writes to log_, so it has to be joined before the files are closed.
  Stop();
  if (log_ != nullptr && !log_is_stderr_) fclose(log_);
  if (summary_ != nullptr) fclose(summary_);
}

void StatsBook::Stop() {
  {
    // Set under the mutex so that the sampler cannot miss it between its check and its wait. The
    // lock is released before the join, because the sampler needs it to finish.
    ts::MutexLock lock(&mutex_);
    stopping_ = true;
  }
  wake_.NotifyAll();
  // False when Open did not start the thread or an earlier Stop joined it, so Stop can be called
  // again.
  if (sampler_.joinable()) sampler_.join();
}

std::shared_ptr<ConnectionStats> StatsBook::Add(int port, const std::string& peer) {
  auto s = std::make_shared<ConnectionStats>();
  s->port = port;
  s->peer = peer;
  s->startMs = NowMs();
  ts::MutexLock lock(&mutex_);
  s->id = next_id_++;
  // A zero sample at the start time gives the series a starting point, even for a connection that
  // ends before the first sampling.
  s->samples.push_back({s->startMs, 0, 0});
  live_.push_back(s);
  return s;
}

void StatsBook::Describe(ConnectionStats* stats, const std::string& mode, uint32_t client_id,
                         int32_t threadcount, int32_t time) {
  // The sampler reads mode for its log line, so the strings and numbers change under the mutex.
  ts::MutexLock lock(&mutex_);
  stats->mode = mode;
  stats->clientId = client_id;
  stats->threadcount = threadcount;
  stats->time = time;
}

void StatsBook::Totals(int64_t* sent, int64_t* received) {
  // Finish moves a connection from live to finished under this same lock, so its bytes are neither
  // missed nor counted twice here.
  ts::MutexLock lock(&mutex_);
  *sent = finished_sent_;
  *received = finished_received_;
  for (const auto& s : live_) {
    *sent += s->sent.load();
    *received += s->received.load();
  }
}

void StatsBook::SampleLocked(ConnectionStats& s, int64_t now) {
  s.samples.push_back({now, s.sent.load(), s.received.load()});
}

// Call it once, after the session's last count: a second call would add the bytes to the totals
// again, and bytes counted later would reach neither totals nor summary.
void StatsBook::Finish(const std::shared_ptr<ConnectionStats>& stats, const std::string& end) {
  ts::MutexLock lock(&mutex_);
  int64_t now = NowMs();
  SampleLocked(*stats, now);
  live_.erase(std::remove(live_.begin(), live_.end(), stats), live_.end());
  finished_sent_ += stats->sent.load();
  finished_received_ += stats->received.load();
  if (log_ != nullptr) {
    fprintf(log_, "%lld conn=%d end=%s sent=%lld received=%lld\n", static_cast<long long>(now),
            stats->id, end.c_str(), static_cast<long long>(stats->sent.load()),
            static_cast<long long>(stats->received.load()));
    fflush(log_);
  }
  WriteSummaryLocked(*stats, now, end);
}

void StatsBook::WriteSummaryLocked(const ConnectionStats& s, int64_t end_ms,
                                   const std::string& end) {
  if (summary_ == nullptr) return;
  // Strings here are our own words or numeric addresses: nothing to escape.
  fprintf(summary_,
          "{\"conn\":%d,\"port\":%d,\"peer\":\"%s\",\"mode\":\"%s\",\"client_id\":%u,"
          "\"threadcount\":%d,\"time\":%d,\"start_ms\":%lld,\"end_ms\":%lld,\"end\":\"%s\","
          "\"bytes_sent\":%lld,\"bytes_received\":%lld,\"samples\":[",
          s.id, s.port, s.peer.c_str(), s.mode.c_str(), s.clientId, s.threadcount, s.time,
          static_cast<long long>(s.startMs), static_cast<long long>(end_ms), end.c_str(),
          static_cast<long long>(s.sent.load()), static_cast<long long>(s.received.load()));
  for (size_t i = 0; i < s.samples.size(); ++i) {
    fprintf(summary_, "%s[%lld,%lld,%lld]", i == 0 ? "" : ",",
            static_cast<long long>(s.samples[i][0]), static_cast<long long>(s.samples[i][1]),
            static_cast<long long>(s.samples[i][2]));
  }
  fprintf(summary_, "]}\n");
  // Flushed per line, so a reader of the file sees each connection as soon as it has ended.
  fflush(summary_);
}

void StatsBook::SamplerThread() {
  ts::MutexLock lock(&mutex_);
  int64_t logged = NowMs();
  while (!stopping_) {
    // An early wake-up without a stop only adds one more sample.
    wake_.WaitFor(lock, std::chrono::milliseconds(sample_ms_));
    if (stopping_) break;
    int64_t now = NowMs();
    // The log has a line a second, whatever the sampling.
    const bool log_now = now - logged >= 1000;
    // At 100 ms sampling, about every tenth round logs; the rounds between only store samples.
    if (log_now) logged = now;
    for (auto& s : live_) {
      SampleLocked(*s, now);
      if (!log_now || log_ == nullptr) continue;
      int64_t sent = s->sent.load(), received = s->received.load();
      // The log shows what was added since the connection's last log line, not the running totals:
      // 2500000 bytes print as 20.00 Mbit/s.
      int64_t ds = sent - s->loggedSent, dr = received - s->loggedReceived;
      fprintf(log_,
              "%lld conn=%d port=%d mode=%s sent=%lld received=%lld "
              "(%.2f Mbit/s out, %.2f Mbit/s in)\n",
              static_cast<long long>(now), s->id, s->port, s->mode.c_str(),
              static_cast<long long>(ds), static_cast<long long>(dr), ds * 8 / 1e6, dr * 8 / 1e6);
      s->loggedSent = sent;
      s->loggedReceived = received;
    }
    if (log_now && log_ != nullptr) fflush(log_);
  }
}

}  // namespace server
