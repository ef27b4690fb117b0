#include "engine/kinds/pulse_upload.h"

#include <sys/prctl.h>
#include <sys/time.h>

#include <algorithm>
#include <vector>

#include "engine/base/ts_clock.h"
#include "engine/records/wire.h"
#include "logging/ts_print.h"

namespace kinds {
namespace {

// Sleeps up to `us`, in slices so that a stop is seen within 100 ms.
void SleepWatching(int64_t us, const std::atomic<bool>& stop) {
  // The rest is recomputed from a fixed end, so slices that oversleep do not add up.
  const int64_t end = getTimeUS() + us;
  for (int64_t left = us; left > 0 && !stop.load(); left = end - getTimeUS())
    TSSleepUs(static_cast<int>(std::min<int64_t>(left, 100000)));
}

void Send(ts::TSUCHandle udp, const uint8_t* data, size_t size) {
  ts::TSUCSend(udp, data, static_cast<int>(size));
}

}  // namespace

bool IsFullSecondPulse(uint32_t window) { return window <= 3 || window % 5 == 1; }

PulsePlan PlanPulse(uint32_t window, const PulseSettings& s, int32_t packetsize) {
  PulsePlan plan;
  if (IsFullSecondPulse(window)) {
    // A packetsize of 0 or less gives a window with no data, only its start and end messages. With
    // upBandwidth 1000000 and packetsize 1000 the count is 1000.
    plan.count = packetsize > 0 ? s.upBandwidth / packetsize : 0;
    plan.windowUs = 1000000;
  } else {
    plan.count = s.upPacketsPerWindow;
    plan.windowUs = static_cast<int64_t>(s.windowUnits) * 10000;
  }
  return plan;
}

size_t PulseDatagramSize(int32_t packetsize) {
  return std::max<size_t>(static_cast<size_t>(std::max(packetsize, 0)), kMinPulseDatagram);
}

void BuildPulseMessage(uint32_t client_id, uint32_t type, uint32_t window, uint32_t index,
                       int32_t packetsize, uint8_t* buffer) {
  timeval now;
  gettimeofday(&now, nullptr);
  wire::ClientPacketHeader h;
  h.clientId = client_id;
  h.reserved4 = window;
  h.index = index;
  h.length = static_cast<uint32_t>(std::max(packetsize, 0));
  h.sendSec = static_cast<uint32_t>(now.tv_sec);
  h.sendUsec = static_cast<uint32_t>(now.tv_usec);
  h.type = type;
  wire::EncodeClientHeader(h, buffer);
}

void BuildShiftedFinish(uint32_t client_id, uint32_t window, uint32_t index, uint8_t* buffer) {
  timeval now;
  gettimeofday(&now, nullptr);
  wire::ClientPacketHeader h;
  h.clientId = client_id;
  h.reserved4 = window;
  h.index = index;
  h.length = wire::kClientHeaderSize;
  h.sendSec = static_cast<uint32_t>(now.tv_sec);
  h.sendUsec = static_cast<uint32_t>(now.tv_usec);
  h.type = wire::EPacket_ClientFinish;
  wire::EncodeClientHeader(h, buffer + 4);
}

void RunPulseSender(const PulseSenderJob& job, std::atomic<bool>* stop) {
  // Sleeps end when asked: at 100 Mbit/s a datagram is due every 100 us.
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  TSPrint("sendPro Create, socketIndex:%d\n", 0);
  const int64_t start = getTimeUS();
  const int64_t limit = static_cast<int64_t>(std::max(job.timeSeconds, 0)) * 1000000;
  const size_t size = PulseDatagramSize(job.packetsize);
  std::vector<uint8_t> buffer(size, wire::kFiller);
  const int64_t interval = job.settings.sendIntervalUs;
  for (uint32_t i = 1; !stop->load(); ++i) {
    const PulsePlan plan = PlanPulse(i, job.settings, job.packetsize);
    BuildPulseMessage(job.clientId, wire::EPacket_PulseStart, i, 0, job.packetsize, buffer.data());
    Send(job.udp, buffer.data(), size);
    const int64_t t0 = getTimeUS();
    int64_t now = t0;
    int64_t j = 0;
    int64_t bytes = 0;
    while (j < plan.count && !stop->load()) {
      ++j;
      now = getTimeUS();
      // Due times count from t0, not from the previous send: at an interval of 100 us, datagram 3
      // is due at t0 + 300. One that runs late is sent at once and the following ones catch up.
      const int64_t due = t0 + j * interval;
      if (due > now) SleepWatching(due - now, *stop);
      BuildPulseMessage(job.clientId, wire::EPacket_ClientPulseData, i, static_cast<uint32_t>(j),
                        job.packetsize, buffer.data());
      Send(job.udp, buffer.data(), size);
      bytes += static_cast<int64_t>(size);
      // now was read before the sleep and the send, so the datagram that finds the window over is
      // still sent and counted.
      if (now - t0 >= plan.windowUs) break;
    }
    TSPrint("costUs2:%lld, index: %d, size:%lld, interval:%d\n", static_cast<long long>(now - t0),
            static_cast<int>(j), static_cast<long long>(bytes), job.settings.sendIntervalUs);
    BuildPulseMessage(job.clientId, wire::EPacket_PulseEnd, i, 0, job.packetsize, buffer.data());
    Send(job.udp, buffer.data(), size);
    // Checked only between windows, so a pulse is not cut short by the time limit, and even a
    // limit of 0 sends one window.
    if (getTimeUS() - start >= limit) {
      // A window without data leaves j at 0; the clamp keeps -1 from becoming a huge unsigned
      // index.
      BuildShiftedFinish(job.clientId, i, static_cast<uint32_t>(std::max<int64_t>(j - 1, 0)),
                         buffer.data());
      Send(job.udp, buffer.data(), size);
      break;
    }
    // Fills the window up to one second from t0: a pulse that took 300000 us sleeps for 700000 us.
    // One that took longer is followed by the next without a pause.
    const int64_t spent = getTimeUS() - t0;
    if (spent < 1000000) {
      TSPrint("Sleep: %d\n", static_cast<int>((1000000 - spent) / 1000));
      SleepWatching(1000000 - spent, *stop);
    }
  }
  // This is the test's shared flag, so the end of the sender also ends the timer and, when both
  // directions run, the reader.
  stop->store(true);
  TSPrint("sendPro Destroy");
}

}  // namespace kinds
