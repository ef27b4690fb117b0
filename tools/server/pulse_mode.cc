#include "tools/server/pulse_mode.h"

#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "tools/server/control_channel.h"
#include "tools/server/pulse_sink.h"
#include "tools/server/server_log.h"
#include "tools/server/session_io.h"
#include "tools/server/udp_port.h"
#include "tools/server/upload_account.h"

namespace server {
namespace {

constexpr size_t kMaxDatagram = 65507;           // largest IPv4 UDP payload
constexpr int64_t kDefaultPulseRate = 12500000;  // bytes/s when the hello has none
// The download summary leaves this long before the client's own end ...
constexpr int64_t kSummaryLeadNs = 250000000;
// ... but no sooner than this after the last window's end datagram.
constexpr int64_t kSummaryAfterWindowNs = 150000000;
// How often an upload session looks for windows to report: a window's
// record follows its last datagram (or its quiet spell) within this.
constexpr int64_t kUploadPollMs = 20;

// How the download windows are sent.
struct DownloadPlan {
  size_t size = 0;  // bytes of a data datagram
  // A double, because a slot is often not whole: 1000 bytes at 3000000 bytes/s take 333333.33 ns,
  // and rounding would add up over a window.
  double nsPerDatagram = 0;
  int64_t perWindow = 0;  // data datagrams per window
};

// Example without a cap: packetsize 1000 and no rate give 12500000 bytes/s, so a slot of 80000 ns.
// With 10 units and no packet count, the window is 12500000 * 0.01 * 10 / 1000 = 1250 datagrams,
// or 100 ms.
DownloadPlan PlanDownload(const Session& session) {
  const engine::TestParams& p = session.params;
  DownloadPlan plan;
  plan.size = std::min(static_cast<size_t>(std::max(p.packetsize, 0)), kMaxDatagram);
  // Every datagram is stamped with a header at its front, so the buffer must hold at least that,
  // even for a zero or negative packetsize.
  plan.size = std::max(plan.size, wire::kServerHeaderSize);
  int64_t rate = p.rate > 0 ? p.rate : kDefaultPulseRate;
  const int64_t cap = SendRateCapBps(*session.options);
  // The cap is in bits and the rate in bytes: a cap of 8000000 allows 1000000 bytes/s.
  if (cap > 0) rate = std::min(rate, cap / 8);
  // A cap below 8 bits/s divides to 0, which must not reach the division below.
  rate = std::max<int64_t>(rate, 1);
  plan.nsPerDatagram = static_cast<double>(plan.size) * 1e9 / static_cast<double>(rate);
  const int32_t units = p.windowUnits > 0 ? p.windowUnits : 10;
  plan.perWindow = p.packetsPerWindow > 0
                       ? p.packetsPerWindow
                       : static_cast<int64_t>(static_cast<double>(rate) * 0.01 * units /
                                              static_cast<double>(plan.size));
  // A window must end before the next second's begins.
  plan.perWindow = std::min(plan.perWindow, static_cast<int64_t>(0.9e9 / plan.nsPerDatagram));
  // At very low rates the limit above truncates to 0; a window still carries one data datagram.
  plan.perWindow = std::max<int64_t>(plan.perWindow, 1);
  return plan;
}

// Overwrites the start of `out`, which needs room for kServerHeaderSize bytes. The send time is
// wall-clock time, unlike the MonoNs values used for pacing.
void StampServerHeader(uint32_t client_id, uint32_t command, uint32_t window, uint32_t sequence,
                       uint8_t* out) {
  timeval tv;
  gettimeofday(&tv, nullptr);
  wire::ServerPacketHeader h;
  h.messageId = client_id;
  h.indexSec = window;
  h.sequence = sequence;
  h.sendSec = static_cast<uint32_t>(tv.tv_sec);
  h.sendUsec = static_cast<uint32_t>(tv.tv_usec);
  h.command = command;
  wire::EncodeServerHeader(h, out);
}

bool SendRecord(ControlChannel& control, uint32_t command, const wire::QosRecord& r,
                const Session& session, const char* what) {
  // A record a window: the client decides how many windows there are.
  auto log = std::string(what) == "summary" ? SessionLog : SessionDebug;
  log(&session.stats->log, "conn %d pulse %s type=%u interval %s total %s\n", session.stats->id,
      what, r.type, FormatBlock(r.interval).c_str(), FormatBlock(r.total).c_str());
  uint8_t bytes[wire::kQosRecordSize];
  wire::EncodeQosRecord(r, bytes);
  return control.Send(command, bytes, sizeof(bytes));
}

// The download windows of one session and the records of what was sent.
class DownloadPulses {
 public:
  DownloadPulses(Session& session, ControlChannel& control, const Endpoint& client)
      : session_(session), control_(control), client_(client), plan_(PlanDownload(session)) {}

  // Waits until `due_ns`, reading the control connection meanwhile.
  std::string WaitUntil(int64_t due_ns) {
    std::vector<wire::ClientPacketHeader> ignored;
    for (int64_t now = MonoNs(); due_ns - now > 2000000; now = MonoNs()) {
      std::string end = control_.Poll(
          static_cast<int>(std::min<int64_t>((due_ns - now) / 1000000 - 1, 100)), &ignored);
      if (!end.empty()) return end;
      if (session_.udp->Unreachable(client_)) return "client-unreachable";
    }
    SleepUntilNs(due_ns);
    return "";
  }

  // Sends window `window`; "" or the end reason.
  std::string SendWindow(uint32_t window) {
    const uint32_t id = session_.hello.clientId;
    std::vector<uint8_t> datagram(plan_.size, wire::kFiller);
    Send(id, wire::EPacket_PulseStart, window, 0, datagram.data(), wire::kServerHeaderSize);
    const int64_t start = MonoNs();
    int64_t next_check = start + 10000000;
    std::vector<wire::ClientPacketHeader> ignored;
    uint64_t bytes = 0;
    int64_t first_sent_ns = 0, last_sent_ns = 0;  // of the data datagrams
    for (int64_t k = 0; k < plan_.perWindow; ++k) {
      const int64_t due =
          start + static_cast<int64_t>(static_cast<double>(k) * plan_.nsPerDatagram);
      if (MonoNs() >= next_check) {
        std::string end = control_.Poll(0, &ignored);
        if (!end.empty()) return end;
        if (session_.udp->Unreachable(client_)) return "client-unreachable";
        next_check = MonoNs() + 10000000;
      }
      PaceUntilNs(due, static_cast<int64_t>(plan_.nsPerDatagram));
      ++sequence_;
      const int drop = session_.options->dropEvery;
      if (drop > 0 && sequence_ % static_cast<uint32_t>(drop) == 0) continue;
      if (Send(id, wire::EPacket_PulseData, window, sequence_, datagram.data(), plan_.size)) {
        bytes += plan_.size;
        last_sent_ns = MonoNs();
        if (first_sent_ns == 0) first_sent_ns = last_sent_ns;
      }
    }
    // What the window really was: a sender held up at its start catches up
    // in a burst, so its datagrams span less than the plan.
    SessionDebug(&session_.stats->log, "conn %d pulse-window %u bytes=%llu first_to_last_us=%lld\n",
                 session_.stats->id, window, static_cast<unsigned long long>(bytes),
                 static_cast<long long>((last_sent_ns - first_sent_ns) / 1000));
    // The span of the window: up to the end of the last datagram's slot.
    const int64_t span_ns =
        static_cast<int64_t>(static_cast<double>(plan_.perWindow) * plan_.nsPerDatagram);
    const int64_t late_ns = std::max<int64_t>(MonoNs() - start - span_ns, 0);
    Send(id, wire::EPacket_PulseEnd, window, 0, datagram.data(), wire::kServerHeaderSize);
    last_ = wire::QosBlock();
    last_.bytes = bytes;
    last_.durationMs = static_cast<uint32_t>((span_ns + late_ns + 500000) / 1000000);
    last_.packets = static_cast<uint32_t>(plan_.perWindow);
    total_.bytes += last_.bytes;
    total_.durationMs += last_.durationMs;
    total_.packets += last_.packets;
    ++windows_;
    return "";
  }

  // Type 0 record: the last window and all windows, as sent.
  wire::QosRecord Record() const {
    wire::QosRecord r;
    r.type = 0;
    r.reportTime = static_cast<uint64_t>(NowMs());
    r.interval = last_;
    r.total = total_;
    r.packetsize = static_cast<uint32_t>(plan_.size);
    return r;
  }

  void Log() const {
    SessionLog(&session_.stats->log,
               "conn %d pulse-download windows=%d per_window=%lld size=%zu "
               "datagrams=%u bytes=%llu\n",
               session_.stats->id, windows_, static_cast<long long>(plan_.perWindow), plan_.size,
               sequence_, static_cast<unsigned long long>(total_.bytes));
  }

 private:
  bool Send(uint32_t id, uint32_t command, uint32_t window, uint32_t sequence, uint8_t* data,
            size_t size) {
    if (!AwaitEgress(session_, size)) return false;
    StampServerHeader(id, command, window, sequence, data);
    if (session_.udp->SendTo(client_, data, size) <= 0) return false;
    session_.stats->sent.fetch_add(static_cast<int64_t>(size));
    return true;
  }

  Session& session_;
  ControlChannel& control_;
  const Endpoint client_;
  const DownloadPlan plan_;
  // Runs on across windows; it is not reset at a window's start.
  uint32_t sequence_ = 0;
  int windows_ = 0;
  wire::QosBlock last_;
  wire::QosBlock total_;
};

// Types 0 and 2 after the client's address is known.
std::string ServeDownload(Session& session, ControlChannel& control, PulseSink& sink,
                          const Endpoint& client) {
  if (!control.Send(wire::EPacket_ServerStart)) return "send-failed";
  const bool upload_records = session.params.type == 2;
  DownloadPulses pulses(session, control, client);
  const int64_t t0 = MonoNs();
  const int windows = std::max(session.params.time2, 1);
  std::string end;
  for (int i = 1; i <= windows && end.empty(); ++i) {
    end = pulses.WaitUntil(t0 + static_cast<int64_t>(i - 1) * 1000000000);
    if (end.empty()) end = pulses.SendWindow(static_cast<uint32_t>(i));
    if (!end.empty()) break;
    wire::QosRecord r = upload_records ? sink.Take(NowMs()) : pulses.Record();
    if (!SendRecord(control, wire::EPacket_ServerQos, r, session, "qos")) end = "send-failed";
  }
  pulses.Log();
  // The client ends by itself `time` seconds after the first datagram of
  // window 1 and then takes no summary; it reports its last window once that
  // window's end datagram is analysed. The summary goes in between.
  if (end.empty() && !session.options->endEarly) {
    const int64_t last_end = MonoNs();
    const int64_t due = t0 + static_cast<int64_t>(windows) * 1000000000 - kSummaryLeadNs;
    end = pulses.WaitUntil(std::max(due, last_end + kSummaryAfterWindowNs));
  }
  if (!end.empty()) return end;
  wire::QosRecord r = upload_records ? sink.Take(NowMs()) : pulses.Record();
  if (!SendRecord(control, wire::EPacket_ServerSummary, r, session, "summary"))
    return "send-failed";
  return control.Linger(10000, "finished");
}

// Type 1: a record for every window as soon as the server has it all (its
// end, a later window, or a quiet spell), the summary after the client's
// finish, or once its windows have stopped coming after its time (the
// finish lost on the way). A record a second would hold a window whose end
// was lost until the next window, and then report both as one.
std::string ServeUpload(Session& session, ControlChannel& control, PulseSink& sink,
                        int64_t deadline) {
  const int64_t time_ms = static_cast<int64_t>(std::max(session.params.time2, 0)) * 1000;
  std::vector<wire::ClientPacketHeader> ignored;
  Progress progress(session);
  while (true) {
    const int64_t now = NowMs();
    if (now >= deadline) return "deadline";
    const int64_t quiet = sink.QuietMs(now);
    if (quiet >= 0) progress.Moved(now - quiet);
    if (progress.Stalled(now)) return "idle";
    const bool finished = sink.finished();
    const bool done = finished || sink.QuietlyDone(now, time_ms);
    if (done) {
      sink.CompleteOpen();
    } else {
      sink.CompleteQuiet(now);
    }
    // Stamped when taken: a window completed on the receive thread a moment
    // after `now` still has its last datagram before the stamp.
    wire::QosRecord r;
    while (sink.TakeWindow(NowMs(), &r)) {
      if (!SendRecord(control, wire::EPacket_ServerQos, r, session, "qos")) return "send-failed";
    }
    if (done) {
      if (!SendRecord(control, wire::EPacket_ServerSummary, sink.Take(now), session, "summary"))
        return "send-failed";
      return control.Linger(10000, finished ? "client-finish" : "client-quiet");
    }
    std::string end = control.Poll(static_cast<int>(kUploadPollMs), &ignored);
    if (!ignored.empty()) progress.Moved(NowMs());
    ignored.clear();
    if (!end.empty()) return end;
  }
}

}  // namespace

std::string PulseMode::Serve(Session& session) {
  if (session.udp == nullptr) return "no-udp";
  const uint32_t client_id = session.hello.clientId;
  PulseSink sink(client_id, static_cast<uint32_t>(std::max(session.params.packetsize, 0)));
  session.udp->Register(client_id, session.peer, &sink);
  ControlChannel control(session);
  const int64_t deadline = SessionDeadline(session);
  std::string end;
  if (session.params.type == 1) {
    end = ServeUpload(session, control, sink, deadline);
  } else {
    Endpoint client;
    std::vector<wire::ClientPacketHeader> ignored;
    const Progress waiting(session);
    while (end.empty() && !sink.Address(&client)) {
      if (NowMs() >= deadline) end = "deadline";
      if (waiting.Stalled(NowMs())) end = "no-response";
      if (end.empty()) end = control.Poll(10, &ignored);
    }
    if (end.empty()) {
      session.udp->Watch(client);
      end = ServeDownload(session, control, sink, client);
      session.udp->Unwatch(client);
    }
  }
  session.udp->Unregister(client_id, session.peer);
  const PulseSink::Counts c = sink.counts();
  SessionLog(&session.stats->log,
             "conn %d pulse-upload type=%d responses=%lld starts=%lld ends=%lld "
             "data=%lld data_bytes=%llu finish=%d\n",
             session.stats->id, session.params.type, static_cast<long long>(c.responses),
             static_cast<long long>(c.starts), static_cast<long long>(c.ends),
             static_cast<long long>(c.data), static_cast<unsigned long long>(c.dataBytes),
             c.finished ? 1 : 0);
  return end;
}

}  // namespace server
