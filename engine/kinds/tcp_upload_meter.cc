#include "engine/kinds/tcp_upload_meter.h"

#include <algorithm>
#include <system_error>

#include "engine/base/tcp_acked.h"
#include "engine/base/ts_clock.h"
#include "engine/kinds/tcp_data_connection.h"
#include "logging/ts_print.h"

namespace kinds {
namespace {

// Milliseconds without a successful send, times the stall factor, after
// which every connection is reconnected.
constexpr int64_t kStallStepMs = 2000;
// The longest return trip a record waits for, within what a HeldHistory
// keeps (HeldHistory::kSamples at the clock's 5 ms tick).
constexpr int64_t kMaxLagMs = 1000;

}  // namespace

// The slot array keeps this size for the meter's life, and a negative slotCount gives an empty
// one.
UploadMeter::UploadMeter(const Settings& settings, MeterReports reports)
    : settings_(settings),
      reports_(reports),
      count_acked_(ts::TcpAckedCountAvailable()),
      slots_(new Slot[static_cast<size_t>(std::max(settings.slotCount, 0))]),
      clock_(IntervalClock::Settings{settings.noFlowSeconds, settings.durationSeconds}, this,
             std::move(reports)) {}

UploadMeter::~UploadMeter() {
  // The senders stop on the ended clock.
  clock_.Shutdown();
  // Wakes senders blocked in a send; a sender still connecting sees the
  // flag afterwards.
  StopConnections();
  // Handles are destroyed only after the joins, since a sender uses its own until it returns. No
  // thread is left to change the list by then, so it is walked without the lock.
  for (auto& t : threads_) t.join();
  for (const Listed& l : connections_) ts::TSTCDestroy(l.handle);
}

void UploadMeter::Start() { clock_.Start(); }

void UploadMeter::StartSender(int slot, const engine::TestParams& params,
                              const wire::ClientMessageBuilder& builder, int delay_ms,
                              uint8_t reserved) {
  // SenderThread indexes slots_ without a check of its own, so a slot outside the array must be
  // turned away here.
  if (slot < 0 || slot >= settings_.slotCount) return;
  try {
    // The thread gets its own copies of params and builder, so the caller's need not outlive this
    // call.
    threads_.emplace_back(&UploadMeter::SenderThread, this, slot, params, builder, delay_ms,
                          reserved);
  } catch (const std::system_error& e) {
    TSPrint("pthread_create fail[%d]\n", e.code().value());
  }
}

void UploadMeter::End(int reason) {
  // Only the call that ends the run reports; an End after that, or after the clock's own end, does
  // nothing.
  if (!clock_.End()) return;
  if (reports_.stopped) reports_.stopped(reason);
}

void UploadMeter::StopConnections() {
  std::vector<Listed> listed;
  {
    ts::MutexLock lock(&mutex_);
    listed = connections_;
  }
  for (const Listed& l : listed) ts::TSTCStop(l.handle);
}

void UploadMeter::SenderThread(int slot, engine::TestParams params,
                               wire::ClientMessageBuilder builder, int delay_ms, uint8_t reserved) {
  // Senders start 10 ms apart, as if started one by one.
  for (int waited = 0; waited < delay_ms && !clock_.ended(); waited += 10) TSSleep(10);
  if (clock_.ended()) return;
  const size_t packet = static_cast<size_t>(std::max(params.packetsize, 0));
  std::vector<uint8_t> buffer(std::max(packet, wire::kClientHeaderSize), wire::kFiller);
  ts::TSTCHandle h = OpenTcpDataConnection(params, this, &OnConnectionEvent, builder,
                                           static_cast<int32_t>(packet), reserved);
  if (h == 0) {
    TSPrint("sendTcpPro InitTcpClient fail!");
    return;
  }
  Slot& mine = slots_[static_cast<size_t>(slot)];
  mine.interval.store(0);
  mine.total.store(0);
  {
    // Listed before connecting, so the end of the run reaches it even
    // while it is still connecting.
    ts::MutexLock lock(&mutex_);
    connections_.push_back(Listed{h, slot});
  }
  TSPrint("sendTcpPro start: %d\n", h);
  if (!clock_.ended() && ts::TSConnServer(h, nullptr) != 0) TSPrint("TSTCConnect failure\n");
  // The data header is written once and the same bytes go out every time.
  builder.Build(0, wire::EPacket_ClientData, buffer.data());
  const int length = static_cast<int>(packet);
  while (true) {
    if (clock_.ended()) {
      // Destroyed with the meter: what the peer acknowledged stays
      // readable for the final record.
      TSPrint("UninitTcpClient: %d\n", h);
      ts::TSTCStop(h);
      break;
    }
    int n = ts::TSTCSend(h, buffer.data(), length);
    if (n == -1) {
      TSSleep(100);
      continue;
    }
    if (n <= 0) {
      TSSleep(2);
      continue;
    }
    sends_.fetch_add(1);
    stall_factor_.store(1);
    if (count_acked_) {
      // The bytes count once the peer acknowledges them (Collect).
      clock_.Count(0, getTimeMs());
    } else {
      mine.interval.fetch_add(n);
      mine.total.fetch_add(n);
      clock_.Count(static_cast<uint64_t>(n), getTimeMs());
    }
    TSSleep(2);
  }
  TSPrint("sendTcpPro Destroy: %d\n", h);
}

std::vector<UploadMeter::Listed> UploadMeter::ListedConnections() {
  ts::MutexLock lock(&mutex_);
  return connections_;
}

std::vector<UploadMeter::Listed> UploadMeter::Sample(int64_t now_ms) {
  struct Reading {
    int64_t held = -1;
    uint32_t minRttUs = 0;
  };
  std::vector<Listed> listed = ListedConnections();
  std::vector<Reading> readings(listed.size());
  for (size_t i = 0; i < listed.size(); ++i) {
    if (ts::TSTCReadPeerHeld(listed[i].handle, &readings[i].held, &readings[i].minRttUs) != 0) {
      readings[i].held = -1;
    }
  }
  ts::MutexLock lock(&track_mutex_);
  if (tracked_.size() < listed.size()) tracked_.resize(listed.size());
  int64_t lag = 0;
  for (size_t i = 0; i < tracked_.size(); ++i) {
    Tracked& t = tracked_[i];
    if (i < readings.size()) {
      if (readings[i].held >= 0) t.history.Add(now_ms, readings[i].held);
      if (readings[i].minRttUs > 0) t.returnMs = readings[i].minRttUs / 2000;
    }
    lag = std::max(lag, t.returnMs);
  }
  lag_ms_.store(std::min(lag, kMaxLagMs));
  return listed;
}

void UploadMeter::OnTick(int64_t now_ms) {
  if (count_acked_) Sample(now_ms);
}

void UploadMeter::Collect(IntervalClock& clock) {
  if (!count_acked_) return;
  const int64_t now = getTimeMs();
  const std::vector<Listed> listed = Sample(now);
  const int64_t reach = now - lag_ms_.load();
  uint64_t sum = 0;
  {
    ts::MutexLock lock(&track_mutex_);
    for (size_t i = 0; i < tracked_.size() && i < listed.size(); ++i) {
      Tracked& t = tracked_[i];
      // What this peer held at `reach`, heard one return trip later.
      int64_t held = t.history.At(reach + t.returnMs);
      if (held <= t.taken) continue;
      int64_t n = held - t.taken;
      t.taken = held;
      Slot& s = slots_[static_cast<size_t>(listed[i].slot)];
      s.interval.fetch_add(n);
      s.total.fetch_add(n);
      sum += static_cast<uint64_t>(n);
    }
  }
  clock.CountCollected(sum, reach);
}

void UploadMeter::OnMeasureStart() {
  for (int i = 0; i < settings_.slotCount; ++i) {
    slots_[static_cast<size_t>(i)].interval.store(0);
    slots_[static_cast<size_t>(i)].total.store(0);
  }
}

// Both packets fields get the running send count, so after 500 sends each reads 500. The slots'
// interval bytes are cleared last because LogConnections computes the speeds from them.
void UploadMeter::Complete(wire::QosRecord* record, bool final) {
  record->type = settings_.recordType;
  if (settings_.recordSends) {
    record->interval.packets = static_cast<uint32_t>(sends_.load());
    record->total.packets = record->interval.packets;
  }
  record->packetsize = settings_.recordPacketsize;
  LogConnections(record->interval.durationMs);
  for (int i = 0; i < settings_.slotCount; ++i) slots_[static_cast<size_t>(i)].interval.store(0);
}

bool UploadMeter::OnIdle(int64_t now_ms, int64_t last_data_ms, int64_t idle_ms) {
  const int32_t factor = stall_factor_.load();
  if (!clock_.dataSeen() || idle_ms < kStallStepMs * factor) return false;
  TSPrint("end:%lld, lasttime: %lld, cost: %lld!\n", static_cast<long long>(now_ms),
          static_cast<long long>(last_data_ms), static_cast<long long>(idle_ms));
  stall_factor_.store(factor + 1);
  std::vector<Listed> listed;
  {
    ts::MutexLock lock(&mutex_);
    listed = connections_;
  }
  for (const Listed& l : listed) {
    ts::TSTCReconnect(l.handle, 1);
    TSSleep(20);
  }
  return true;
}

void UploadMeter::LogConnections(int64_t interval_ms) {
  ts::MutexLock lock(&mutex_);
  std::vector<int> slots;
  if (settings_.logSlots >= 0) {
    for (int i = 0; i < settings_.logSlots && i < settings_.slotCount; ++i) slots.push_back(i);
  } else {
    for (const Listed& l : connections_) slots.push_back(l.slot);
  }
  std::vector<ConnectionFigures> figures;
  for (int i : slots) {
    const Slot& s = slots_[static_cast<size_t>(i)];
    double mbit =
        interval_ms > 0 ? static_cast<double>(s.interval.load()) / interval_ms * 8 / 1000 : 0.0;
    figures.push_back(ConnectionFigures{i, mbit, static_cast<double>(s.total.load())});
  }
  LogConnectionFigures(
      settings_.logSlots >= 0 ? settings_.logSlots : static_cast<int>(slots.size()), figures);
}

}  // namespace kinds
