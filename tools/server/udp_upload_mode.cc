#include "tools/server/udp_upload_mode.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "platform/mutex.h"
#include "tools/server/control_channel.h"
#include "tools/server/server_log.h"
#include "tools/server/session_io.h"
#include "tools/server/udp_port.h"
#include "tools/server/upload_account.h"

namespace server {
namespace {

// The session's share of the UDP port: called on the port's receive thread.
class UploadSink : public DatagramSink {
 public:
  UploadSink(const Session& session, int64_t start_ms)
      : stats_(session.stats),
        drop_every_(session.options->dropEvery),
        account_(start_ms, static_cast<uint32_t>(session.params.type),
                 static_cast<uint32_t>(session.params.packetsize)) {}

  void OnDatagram(const Datagram& d) override EXCLUDES(mutex) {
    if (d.header.type != wire::EPacket_ClientData) return;
    ts::MutexLock lock(&mutex);
    ++seen_;
    if (drop_every_ > 0 && seen_ % drop_every_ == 0) {
      ++dropped;
      return;
    }
    if (firstArrivalUs == 0) firstArrivalUs = d.arrivalUs;
    lastArrivalUs = d.arrivalUs;
    const int64_t send_us = static_cast<int64_t>(d.header.sendSec) * 1000000 + d.header.sendUsec;
    account_.Add(d.header.index, d.length, send_us, d.arrivalUs);
    stats_->received.fetch_add(static_cast<int64_t>(d.length));
  }
  wire::QosRecord Take(int64_t now_ms) EXCLUDES(mutex) {
    ts::MutexLock lock(&mutex);
    return account_.Take(now_ms);
  }
  wire::QosRecord TakeFinal(int64_t now_ms, uint32_t last_index) EXCLUDES(mutex) {
    ts::MutexLock lock(&mutex);
    return account_.TakeFinal(now_ms, last_index);
  }
  // The client's last datagram has arrived.
  bool LastArrived(uint32_t last_index) EXCLUDES(mutex) {
    ts::MutexLock lock(&mutex);
    return account_.highestIndex() >= last_index;
  }
  const UploadAccount& account() const REQUIRES(mutex) { return account_; }
  int64_t LastArrivalMs() EXCLUDES(mutex) {
    ts::MutexLock lock(&mutex);
    return lastArrivalUs / 1000;
  }

  ts::Mutex mutex;
  int64_t dropped GUARDED_BY(mutex) = 0;
  int64_t firstArrivalUs GUARDED_BY(mutex) = 0;
  int64_t lastArrivalUs GUARDED_BY(mutex) = 0;

 private:
  ConnectionStats* stats_;
  const int drop_every_;
  int64_t seen_ GUARDED_BY(mutex) = 0;
  UploadAccount account_ GUARDED_BY(mutex);
};

// How long the summary waits for the port to hand over what it holds, and
// then for datagrams that a reordering path delivers after the upload end.
constexpr int kFlushMs = 2000;
constexpr int64_t kStragglerMs = 100;

// Waits until the datagrams sent before the client's upload end have
// reached `sink`: those already queued at the port (its receive thread may
// lag behind the control connection), and, while the last one is missing,
// those still on their way, for up to kStragglerMs (a path that reorders
// may deliver them after the upload end; on one that keeps the order they
// are lost).
void AwaitLastDatagrams(UdpPort* port, UploadSink* sink, uint32_t last_index) {
  if (!port->Flush(kFlushMs)) return;  // the port's thread has ended (server stop)
  const int64_t until = NowMs() + kStragglerMs;
  while (!sink->LastArrived(last_index) && NowMs() < until) {
    SleepUntilNs(MonoNs() + 5000000);
    if (!port->Flush(kFlushMs)) return;
  }
}

void LogRecord(const Session& session, const char* what, const wire::QosRecord& r) {
  SessionLog(&session.stats->log, "conn %d %s interval %s total %s\n", session.stats->id, what,
             FormatBlock(r.interval).c_str(), FormatBlock(r.total).c_str());
}

}  // namespace

std::string UdpUploadMode::Serve(Session& session) {
  if (session.udp == nullptr) return "no-udp";
  const uint32_t client_id = session.hello.clientId;
  const int64_t start = NowMs();
  UploadSink sink(session, start);
  session.udp->Register(client_id, session.peer, &sink);
  ControlChannel control(session);
  const int64_t deadline = SessionDeadline(session);
  int64_t next_report = start + 1000;
  std::vector<wire::ClientPacketHeader> messages;
  std::string end;
  int ends = 0;
  uint32_t end_index = 0;
  Progress progress(session);
  while (end.empty()) {
    int64_t now = NowMs();
    if (now >= deadline) {
      end = "deadline";
      break;
    }
    progress.Moved(sink.LastArrivalMs());
    if (progress.Stalled(now)) {
      end = "idle";
      break;
    }
    if (now >= next_report) {
      wire::QosRecord r = sink.Take(now);
      LogRecord(session, "qos", r);
      uint8_t bytes[wire::kQosRecordSize];
      wire::EncodeQosRecord(r, bytes);
      if (!control.Send(wire::EPacket_ServerQos, bytes, sizeof(bytes))) end = "send-failed";
      next_report = std::max(next_report + 1000, now + 1);
      continue;
    }
    messages.clear();
    end = control.Poll(static_cast<int>(std::min(next_report, deadline) - now), &messages);
    if (!messages.empty()) progress.Moved(NowMs());
    for (const auto& m : messages) {
      if (m.type != wire::EPacket_ClientUploadEnd || ends++ > 0) continue;
      end_index = m.index;
      AwaitLastDatagrams(session.udp, &sink, end_index);
      wire::QosRecord r = sink.TakeFinal(NowMs(), end_index);
      LogRecord(session, "summary", r);
      uint8_t bytes[wire::kQosRecordSize];
      wire::EncodeQosRecord(r, bytes);
      end = control.Send(wire::EPacket_ServerSummary, bytes, sizeof(bytes))
                ? control.Linger(10000, "upload-end")
                : "send-failed";
    }
  }
  session.udp->Unregister(client_id, session.peer);
  ts::MutexLock lock(&sink.mutex);
  SessionLog(&session.stats->log,
             "conn %d udp-upload datagrams=%llu dropped=%lld first_index=%u "
             "highest_index=%u end_index=%u ends=%d span_ms=%lld\n",
             session.stats->id, static_cast<unsigned long long>(sink.account().datagrams()),
             static_cast<long long>(sink.dropped), sink.account().firstIndex(),
             sink.account().highestIndex(), end_index, ends,
             static_cast<long long>((sink.lastArrivalUs - sink.firstArrivalUs) / 1000));
  return end;
}

}  // namespace server
