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
  m_sampleMs = sample_ms > 0 ? sample_ms : 100;
  if (log_path == "-") {
    m_log = stderr;
    m_logIsStderr = true;
  } else if (!log_path.empty()) {
    m_log = fopen(log_path.c_str(), "a");
    if (m_log == nullptr) {
      *error = "cannot open log " + log_path;
      return false;
    }
  }
  if (!summary_path.empty()) {
    m_summary = fopen(summary_path.c_str(), "a");
    if (m_summary == nullptr) {
      *error = "cannot open summary " + summary_path;
      return false;
    }
  }
  m_sampler = std::thread(&StatsBook::SamplerThread, this);
  return true;
}

StatsBook::~StatsBook() {
  Stop();
  if (m_log != nullptr && !m_logIsStderr) fclose(m_log);
  if (m_summary != nullptr) fclose(m_summary);
}

void StatsBook::Stop() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopping = true;
  }
  m_wake.notify_all();
  if (m_sampler.joinable()) m_sampler.join();
}

std::shared_ptr<ConnectionStats> StatsBook::Add(int port, const std::string& peer) {
  auto s = std::make_shared<ConnectionStats>();
  s->port = port;
  s->peer = peer;
  s->startMs = NowMs();
  std::lock_guard<std::mutex> lock(m_mutex);
  s->id = m_nextId++;
  s->samples.push_back({s->startMs, 0, 0});
  m_live.push_back(s);
  return s;
}

void StatsBook::Describe(ConnectionStats* stats, const std::string& mode, uint32_t client_id,
                         int32_t threadcount, int32_t time) {
  std::lock_guard<std::mutex> lock(m_mutex);
  stats->mode = mode;
  stats->clientId = client_id;
  stats->threadcount = threadcount;
  stats->time = time;
}

void StatsBook::Totals(int64_t* sent, int64_t* received) {
  std::lock_guard<std::mutex> lock(m_mutex);
  *sent = m_finishedSent;
  *received = m_finishedReceived;
  for (const auto& s : m_live) {
    *sent += s->sent.load();
    *received += s->received.load();
  }
}

void StatsBook::SampleLocked(ConnectionStats& s, int64_t now) {
  s.samples.push_back({now, s.sent.load(), s.received.load()});
}

void StatsBook::Finish(const std::shared_ptr<ConnectionStats>& stats, const std::string& end) {
  std::lock_guard<std::mutex> lock(m_mutex);
  int64_t now = NowMs();
  SampleLocked(*stats, now);
  m_live.erase(std::remove(m_live.begin(), m_live.end(), stats), m_live.end());
  m_finishedSent += stats->sent.load();
  m_finishedReceived += stats->received.load();
  if (m_log != nullptr) {
    fprintf(m_log, "%lld conn=%d end=%s sent=%lld received=%lld\n", static_cast<long long>(now),
            stats->id, end.c_str(), static_cast<long long>(stats->sent.load()),
            static_cast<long long>(stats->received.load()));
    fflush(m_log);
  }
  WriteSummaryLocked(*stats, now, end);
}

void StatsBook::WriteSummaryLocked(const ConnectionStats& s, int64_t end_ms,
                                   const std::string& end) {
  if (m_summary == nullptr) return;
  // Strings here are our own words or numeric addresses: nothing to escape.
  fprintf(m_summary,
          "{\"conn\":%d,\"port\":%d,\"peer\":\"%s\",\"mode\":\"%s\",\"client_id\":%u,"
          "\"threadcount\":%d,\"time\":%d,\"start_ms\":%lld,\"end_ms\":%lld,\"end\":\"%s\","
          "\"bytes_sent\":%lld,\"bytes_received\":%lld,\"samples\":[",
          s.id, s.port, s.peer.c_str(), s.mode.c_str(), s.clientId, s.threadcount, s.time,
          static_cast<long long>(s.startMs), static_cast<long long>(end_ms), end.c_str(),
          static_cast<long long>(s.sent.load()), static_cast<long long>(s.received.load()));
  for (size_t i = 0; i < s.samples.size(); ++i) {
    fprintf(m_summary, "%s[%lld,%lld,%lld]", i == 0 ? "" : ",",
            static_cast<long long>(s.samples[i][0]), static_cast<long long>(s.samples[i][1]),
            static_cast<long long>(s.samples[i][2]));
  }
  fprintf(m_summary, "]}\n");
  fflush(m_summary);
}

void StatsBook::SamplerThread() {
  std::unique_lock<std::mutex> lock(m_mutex);
  int64_t logged = NowMs();
  while (!m_stopping) {
    m_wake.wait_for(lock, std::chrono::milliseconds(m_sampleMs));
    if (m_stopping) break;
    int64_t now = NowMs();
    // The log has a line a second, whatever the sampling.
    const bool log_now = now - logged >= 1000;
    if (log_now) logged = now;
    for (auto& s : m_live) {
      SampleLocked(*s, now);
      if (!log_now || m_log == nullptr) continue;
      int64_t sent = s->sent.load(), received = s->received.load();
      int64_t ds = sent - s->loggedSent, dr = received - s->loggedReceived;
      fprintf(m_log,
              "%lld conn=%d port=%d mode=%s sent=%lld received=%lld "
              "(%.2f Mbit/s out, %.2f Mbit/s in)\n",
              static_cast<long long>(now), s->id, s->port, s->mode.c_str(),
              static_cast<long long>(ds), static_cast<long long>(dr), ds * 8 / 1e6, dr * 8 / 1e6);
      s->loggedSent = sent;
      s->loggedReceived = received;
    }
    if (log_now && m_log != nullptr) fflush(m_log);
  }
}

}  // namespace server
