#include "engine/kinds/pulse_bandwidth.h"

#include <sys/time.h>

#include <cstring>
#include <system_error>

#include "engine/base/ts_clock.h"
#include "engine/config/engine_extras.h"
#include "engine/config/speed_config.h"
#include "engine/kinds/pulse_upload.h"
#include "engine/kinds/udp_common.h"
#include "logging/ts_print.h"

namespace kinds {
namespace {

// How long the end waits at most for the data socket to hand over what it
// has received.
constexpr uint64_t kDeliveryWaitMs = 200;

uint64_t NowMs() { return static_cast<uint64_t>(getTimeMs()); }

int64_t WallUs() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

void JoinThread(std::thread* t) {
  if (t->joinable()) t->join();
}

}  // namespace

// Covers a test destroyed without Finish: destroying a std::thread that is still joinable would
// terminate the process. After a Finish the joins find nothing left to do.
PulseTest::~PulseTest() {
  CloseControlConnection(&control_);
  StopThreads();
  CloseDataSocket(&udp_);
}

int PulseTest::InitConfig(engine::TestParams params) {
  TSPrint("%s %s\n", "PFMBID", "InitConfig");
  const int nettype = engine::GetEngineExtras().nettype;
  const int64_t down = engine::maxSpeedBytes(nettype, 0);
  const int64_t up = engine::maxSpeedBytes(nettype, engine::kSpeedDirectionUp);
  // Has to come before the builder and the analyzer, because it fills params_, from which both are
  // set up.
  settings_ = ConfigurePulse(params, down, up, &params_);
  builder_ = std::make_unique<wire::ClientMessageBuilder>(wire::DrawClientId(), params_.Encode(),
                                                          params_.packetsize);
  PulseAnalyzer::Config config;
  config.clientId = builder_->clientId();
  config.packetsize = params_.packetsize;
  config.reportUnits = settings_.reportUnits;
  config.timeSeconds = params_.time2;
  analyzer_ = std::make_unique<PulseAnalyzer>(config);
  stop_.store(false);
  server_started_.store(false);
  qos_seen_.store(false);
  summary_sent_.store(false);
  queue_ = std::make_unique<PulseQueue>();
  initialised_ = true;
  return 0;
}

int PulseTest::DoTest() {
  TSPrint("%s %s\n", "PFMBID", "DoTest");
  if (!initialised_) {
    TSPrint("no init\n");
    return 0;
  }
  RaiseEvent(engine::kEventPulseBegin, nullptr);
  ts::TSTCHandle control = OpenControlConnection(params_, this, &OnControl, *builder_, 1, 1);
  if (control == 0) return 0;
  control_.store(control);
  RaiseEvent(engine::kEventPulseControl, nullptr);
  udp_.store(OpenDataSocket(params_, ts::kTSUCSend | ts::kTSUCReceive, this, &OnDatagram,
                            DataDelivery::kDatagrams));
  {
    ts::MutexLock lock(&mutex_);
    analyzer_->Begin(NowMs());
  }
  try {
    if (!Downloads()) {
      StartSender();
    } else {
      responder_ = std::thread([this] {
        SendResponses(*builder_, udp_.load(), params_.packetsize, params_.time2,
                      [this] { return stop_.load() || server_started_.load(); });
      });
      reader_ = std::thread(&PulseTest::ReaderThread, this);
    }
    timer_ = std::thread(&PulseTest::TimerThread, this);
  } catch (const std::system_error& e) {
    TSPrint("pthread_create fail[%d]\n", e.code().value());
  }
  ts::TSUCStart(udp_.load());
  return 0;
}

int PulseTest::Finish() {
  // The control handler may start the sender: it ends first.
  CloseControlConnection(&control_);
  StopThreads();
  // After the stop no datagram is delivered any more.
  CloseDataSocket(&udp_);
  RaiseEvent(engine::kEventPulseFinishSlot, nullptr);
  return 0;
}

void PulseTest::StopThreads() {
  stop_.store(true);
  {
    ts::MutexLock lock(&threads_mutex_);
    JoinThread(&sender_);
  }
  JoinThread(&responder_);
  JoinThread(&reader_);
  JoinThread(&timer_);
}

void PulseTest::StartSender() {
  ts::MutexLock lock(&threads_mutex_);
  if (sender_.joinable() || stop_.load()) return;
  PulseSenderJob job;
  job.clientId = builder_->clientId();
  job.settings = settings_;
  job.packetsize = params_.packetsize;
  job.timeSeconds = params_.time2;
  job.udp = udp_.load();
  try {
    sender_ = std::thread([this, job] { RunPulseSender(job, &stop_); });
  } catch (const std::system_error& e) {
    TSPrint("pthread_create fail[%d]\n", e.code().value());
  }
}

void PulseTest::OnDatagram(void* owner, ts::TSUCHandle object, int event, const void* data,
                           int length) {
  // A datagram shorter than the server header carries no window, sequence
  // or send time: it is dropped here rather than analysed from stale bytes.
  if (event != ts::kTSUCEventDatagram || data == nullptr ||
      length < static_cast<int>(wire::kServerHeaderSize)) {
    return;
  }
  auto* self = static_cast<PulseTest*>(owner);
  // When it reached the socket, however late this thread runs.
  const int64_t stamped = ts::TSUCDatagramReceiveUs();
  // The time is fixed once, before the retries below, so waiting for a free slot does not make the
  // datagram look late.
  const int64_t recv_us = stamped > 0 ? stamped : WallUs();
  // A full queue holds back the socket's receive thread instead of dropping the datagram. The stop
  // check is needed because the reader no longer empties the queue after a stop, and this loop
  // would then never end.
  while (!self->queue_->TryPush(static_cast<const uint8_t*>(data), static_cast<size_t>(length),
                                recv_us)) {
    if (self->stop_.load()) return;
    TSSleep(5);
  }
}

bool PulseTest::AnalyseItem(const PulseItem& item) {
  PulseAnalyzer::Step step;
  {
    ts::MutexLock lock(&mutex_);
    step = analyzer_->Analyse(item.head, item.headBytes, item.length, item.recvUs);
  }
  if (step.first) RaiseEvent(engine::kEventFirstDatagram, nullptr);
  if (step.report) ReportProgress(step.record);
  return step.timeUp;
}

void PulseTest::ReaderThread() {
  TSPrint("QosThread Create\n");
  PulseItem item;
  while (!stop_.load()) {
    bool popped = false, time_up = false;
    {
      ts::MutexLock consume(&consume_mutex_);
      // Stopped meanwhile: the end analyses what is left.
      if (stop_.load()) break;
      popped = queue_->Pop(&item);
      if (popped) time_up = AnalyseItem(item);
    }
    if (!popped) {
      TSSleep(50);
      continue;
    }
    if (time_up && !summary_sent_.load()) ClientFinish();
  }
  TSPrint("QosThread Destroy\n");
}

void PulseTest::DrainBeforeFinal() {
  if (!Downloads()) return;
  // Datagrams stamped later came after the end.
  const int64_t end_us = WallUs();
  ts::MutexLock consume(&consume_mutex_);
  // The data socket's receive thread normally hands a datagram over within
  // microseconds; a bound for one that is held up.
  const uint64_t deadline = NowMs() + kDeliveryWaitMs;
  PulseItem item;
  while (true) {
    // Asked before the queue is emptied: once delivered, all that arrived
    // until then is in the queue.
    const bool delivered = ts::TSUCDelivered(udp_.load()) != 0;
    while (queue_->Pop(&item)) {
      if (item.recvUs <= end_us) AnalyseItem(item);
    }
    if (delivered || NowMs() >= deadline) break;
    TSSleep(1);
  }
  wire::QosRecord last;
  bool report = false;
  {
    ts::MutexLock lock(&mutex_);
    report = analyzer_->CloseWindow(&last);
  }
  if (report) ReportProgress(last);
}

void PulseTest::TimerThread() {
  TSPrint("TimerThread Create");
  const uint64_t no_flow_ms = static_cast<uint64_t>(std::max(params_.nodataflowtimeout, 0)) * 1000;
  const uint64_t duration_ms = static_cast<uint64_t>(std::max(params_.time2, 0)) * 1000;
  uint64_t last_status = NowMs();
  while (!stop_.load()) {
    const uint64_t now = NowMs();
    const bool qos = qos_seen_.load();
    if (now >= last_status + 1000 && (qos || !Downloads())) {
      last_status = now;
      uint8_t status[wire::kQosRecordSize];
      {
        ts::MutexLock lock(&mutex_);
        wire::EncodeQosRecord(analyzer_->Snapshot(), status);
      }
      RaiseEvent(engine::kEventPulseStatus, status);
    }
    if (Downloads() && qos) {
      uint64_t last_recv, measure_start;
      {
        ts::MutexLock lock(&mutex_);
        last_recv = analyzer_->lastRecvTime();
        measure_start = analyzer_->measureStart();
      }
      if (now >= last_recv + no_flow_ms) {
        TSPrint("lastTime:%lld, no_flow_timeout:%d\n", static_cast<long long>(last_recv),
                params_.nodataflowtimeout);
        stop_.store(true);
        int32_t reason = 1;
        RaiseEvent(engine::kEventPulseNoFlow, &reason);
        TSPrint("EUdpStopType_NoFlow\n");
        break;
      }
      if (now >= measure_start + duration_ms) {
        stop_.store(true);
        TSPrint("test finish\n");
        if (!summary_sent_.load()) ClientFinish();
        break;
      }
    }
    TSSleep(qos ? 5 : 100);
  }
  TSPrint("TimerThread Destroy");
}

void PulseTest::ClientFinish() {
  stop_.store(true);
  if (summary_sent_.exchange(true)) return;
  TSPrint("updataClientInfo EUpdata_Finish");
  DrainBeforeFinal();
  uint8_t record[wire::kQosRecordSize];
  {
    ts::MutexLock lock(&mutex_);
    wire::EncodeQosRecord(analyzer_->Snapshot(), record);
  }
  // Download pulses only: these totals are the test's final figures (a
  // server summary reports them alike), and the summary may come too late
  // through a slow path, whose queue holds it behind the last pulse.
  RaiseEvent(params_.type == 0 ? engine::kEventLastPacket : engine::kEventPulseFinished, record);
}

void PulseTest::OnControl(void* owner, ts::TSTCHandle connection, int event, const void* data,
                          int length) {
  // A negative length would turn into a huge size_t in the cast below.
  if (event != ts::kTSTCEventData || length < 0) return;
  static_cast<PulseTest*>(owner)->HandleControl(static_cast<const uint8_t*>(data),
                                                static_cast<size_t>(length));
}

int PulseTest::HandleControl(const uint8_t* body, size_t length) {
  if (!builder_) return -1;  // not configured
  wire::ServerPacketHeader h;
  if (!wire::ValidateServerPacket(body, length, builder_->clientId(), summary_sent_.load(), &h) ||
      !wire::RecordFits(h, length)) {
    return -1;
  }
  const uint8_t* payload = body + wire::kServerHeaderSize;
  switch (h.command) {
    case wire::EPacket_ServerStart:
      TSPrint("EPacket_ServerStart\n");
      server_started_.store(true);
      RaiseEvent(engine::kEventPulseStart1, nullptr);
      RaiseEvent(engine::kEventPulseStart2, nullptr);
      if (params_.type == 2) StartSender();
      break;
    case wire::EPacket_ServerQos: {
      qos_seen_.store(true);
      TSPrint("EPacket_ServerQos\n");
      wire::QosRecord record;
      wire::DecodeQosRecord(payload, wire::kQosRecordSize, &record);
      // The download as sent; the client's own windows report it as
      // received. Without download pulses there is nothing to replace.
      if (!Downloads() || record.type != 0) ReportProgress(record);
      break;
    }
    case wire::EPacket_ServerFinish:
      stop_.store(true);
      ClientFinish();
      break;
    case wire::EPacket_ServerSummary: {
      TSPrint("EPacket_ServerSummary\n");
      stop_.store(true);
      qos_seen_.store(true);
      if (summary_sent_.exchange(true)) break;  // the client finished meanwhile
      uint8_t summary[wire::kQosRecordSize];
      memcpy(summary, payload, sizeof(summary));
      wire::QosRecord sent;
      wire::DecodeQosRecord(payload, wire::kQosRecordSize, &sent);
      DrainBeforeFinal();
      if (Downloads() && sent.type == 0) {
        // What the client received, not what the server sent.
        ts::MutexLock lock(&mutex_);
        wire::EncodeQosRecord(analyzer_->Snapshot(), summary);
      }
      RaiseEvent(engine::kEventLastPacket, summary);
      break;
    }
    default: break;
  }
  return 0;
}

}  // namespace kinds
