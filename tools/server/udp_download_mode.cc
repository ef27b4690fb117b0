#include "tools/server/udp_download_mode.h"

#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "platform/mutex.h"
#include "tools/server/control_channel.h"
#include "tools/server/egress_budget.h"
#include "tools/server/server_log.h"
#include "tools/server/session_io.h"
#include "tools/server/udp_port.h"

namespace server {
namespace {

// Largest IPv4 UDP payload.
constexpr size_t kMaxDatagram = 65507;

// Where the client's responses come from; called on the port's thread.
class ResponseSink : public DatagramSink {
 public:
  void OnDatagram(const Datagram& d) override EXCLUDES(mutex) {
    if (d.header.type != wire::EPacket_ClientResponse) return;
    ts::MutexLock lock(&mutex);
    if (responses++ == 0) {
      address = d.from;
      firstUs = d.arrivalUs;
    }
    lastUs = d.arrivalUs;
  }
  bool Known(Endpoint* out) EXCLUDES(mutex) {
    ts::MutexLock lock(&mutex);
    if (responses > 0) *out = address;
    return responses > 0;
  }

  ts::Mutex mutex;
  int64_t responses GUARDED_BY(mutex) = 0;
  int64_t firstUs GUARDED_BY(mutex) = 0;
  int64_t lastUs GUARDED_BY(mutex) = 0;
  Endpoint address GUARDED_BY(mutex);
};

// Result in bytes per second, while the cap is in bits: rate 0 with a cap of 8000000 gives
// min(1250000, 1000000) = 1000000. The floor of 1 keeps the division in Serve valid when a tiny
// cap, such as 4, becomes 0.
int64_t RateOf(const Session& session) {
  int64_t rate = session.params.rate > 0 ? session.params.rate : kDefaultUdpRate;
  const int64_t cap = SendRateCapBps(*session.options);
  if (cap > 0) rate = std::min(rate, cap / 8);
  return std::max<int64_t>(rate, 1);
}

size_t SizeOf(const Session& session) {
  if (session.params.packetsize <= 0) return 1400;
  return std::min(static_cast<size_t>(session.params.packetsize), kMaxDatagram);
}

}  // namespace

std::string UdpDownloadMode::Serve(Session& session) {
  if (session.udp == nullptr) return "no-udp";
  const uint32_t client_id = session.hello.clientId;
  ResponseSink sink;
  session.udp->Register(client_id, session.peer, &sink);
  ControlChannel control(session);
  const int64_t deadline = SessionDeadline(session);
  std::vector<wire::ClientPacketHeader> ignored;
  std::string end;
  Endpoint client;
  int64_t sent = 0, bytes = 0;
  const int64_t rate = RateOf(session);
  const ServerOptions& opt = *session.options;

  // 1. The client's address.
  const Progress waiting(session);
  while (end.empty() && !sink.Known(&client)) {
    if (NowMs() >= deadline) end = "deadline";
    if (waiting.Stalled(NowMs())) end = "no-response";
    if (end.empty()) end = control.Poll(10, &ignored);
  }
  if (end.empty() && !opt.noStart && !control.Send(wire::EPacket_ServerStart)) end = "send-failed";
  if (end.empty()) session.udp->Watch(client);

  // 2. The stream, paced on an absolute schedule. Datagrams already due
  // when the sender wakes leave together, back to back, as they would one
  // by one; none leaves before its time.
  if (end.empty()) {
    const size_t size = SizeOf(session);
    // What one send takes: up to 64 KB of datagrams, within what the
    // egress budget grants at once (at least 64 KiB).
    const int batch = static_cast<int>(
        std::clamp<size_t>(65000 / std::max<size_t>(size, 1), 1, UdpStream::kBatch));
    std::vector<uint8_t> datagrams(size * static_cast<size_t>(batch), wire::kFiller);
    const double ns_per_datagram = static_cast<double>(size) * 1e9 / static_cast<double>(rate);
    const int64_t duration_ns = (static_cast<int64_t>(std::max(session.params.time2, 0)) * 1000 +
                                 (opt.endEarly ? 0 : kClientWarmUpMs)) *
                                1000000;
    const int64_t stop_ns = static_cast<int64_t>(opt.stopAfterSeconds) * 1000000000;
    // After the start the client sends nothing more on UDP (late
    // responses are relayed to the sink): the stream leaves from a socket
    // connected to it.
    UdpStream stream(session.udp, client);
    const int64_t t0 = MonoNs();
    int64_t next_check = t0;
    auto due_of = [&](uint32_t seq) { return t0 + static_cast<int64_t>(seq * ns_per_datagram); };
    auto stops_at = [&](uint32_t seq) { return stop_ns > 0 && due_of(seq) - t0 >= stop_ns; };
    for (uint32_t seq = 1; end.empty();) {
      const int64_t due = due_of(seq);
      if (due - t0 >= duration_ns) break;
      if (stops_at(seq)) {
        SessionLog(&session.stats->log, "conn %d stops sending (--stop-after)\n",
                   session.stats->id);
        end = control.Linger(static_cast<int>(std::max<int64_t>(deadline - NowMs(), 0)),
                             "stopped-sending");
        break;
      }
      // Waits longer than a few ms watch the control connection too.
      int64_t now = MonoNs();
      if (due - now > 3000000) {
        end = control.Poll(static_cast<int>((due - now) / 1000000) - 1, &ignored);
        stream.Relay();
        next_check = MonoNs() + 10000000;
        if (!end.empty()) break;
      } else if (now >= next_check) {
        end = control.Poll(0, &ignored);
        stream.Relay();
        next_check = now + 10000000;
        if (!end.empty()) break;
      }
      if (session.udp->Unreachable(client)) {
        end = "client-unreachable";
        break;
      }
      PaceUntilNs(due, static_cast<int64_t>(ns_per_datagram));
      // This one and every later one due by now, within the stream's end.
      now = MonoNs();
      int count = 0;
      timeval tv;
      gettimeofday(&tv, nullptr);
      const uint32_t first = seq;
      uint32_t sequences[UdpStream::kBatch];
      for (; count < batch; ++seq) {
        if (seq != first && (due_of(seq) > now || due_of(seq) - t0 >= duration_ns || stops_at(seq)))
          break;
        if (opt.dropEvery > 0 && seq % static_cast<uint32_t>(opt.dropEvery) == 0) continue;
        uint8_t* datagram = datagrams.data() + static_cast<size_t>(count) * size;
        if (size >= wire::kServerHeaderSize) {
          wire::ServerPacketHeader h;
          h.messageId = client_id;
          h.sequence = seq;
          h.sendSec = static_cast<uint32_t>(tv.tv_sec);
          h.sendUsec = static_cast<uint32_t>(tv.tv_usec);
          wire::EncodeServerHeader(h, datagram);
        }
        sequences[count++] = seq;
      }
      if (count == 0) continue;  // a dropped one alone
      // The budget lets the first go once it has room, as it would alone;
      // the rest of the batch only as far as it has room now (those left
      // are taken up again next round).
      if (!AwaitEgress(session, size)) {
        end = "server-stop";
        break;
      }
      if (count > 1 && session.egress != nullptr && session.egress->limited()) {
        const size_t want = size * static_cast<size_t>(count - 1);
        const size_t granted = session.egress->Take(want, size);
        session.egress->Return(granted % size);
        const int more = static_cast<int>(granted / size);
        if (more < count - 1) {
          seq = sequences[1 + more];
          count = 1 + more;
        }
      }
      const int n = stream.Send(datagrams.data(), size, count);
      sent += n;
      bytes += static_cast<int64_t>(size) * n;
      session.stats->sent.fetch_add(static_cast<int64_t>(size) * n);
    }
  }
  if (end.empty()) {
    end = control.Send(wire::EPacket_ServerFinish) ? control.Linger(10000, "finished")
                                                   : "send-failed";
  }
  session.udp->Unwatch(client);
  session.udp->Unregister(client_id, session.peer);
  ts::MutexLock lock(&sink.mutex);
  SessionLog(&session.stats->log,
             "conn %d udp-download rate=%lld responses=%lld response_span_ms=%lld "
             "datagrams=%lld bytes=%lld\n",
             session.stats->id, static_cast<long long>(rate),
             static_cast<long long>(sink.responses),
             static_cast<long long>((sink.lastUs - sink.firstUs) / 1000),
             static_cast<long long>(sent), static_cast<long long>(bytes));
  return end;
}

}  // namespace server
