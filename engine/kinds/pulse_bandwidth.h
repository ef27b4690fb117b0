// PFMBID: the pulse bandwidth test. Instead of a steady stream it measures
// short bursts ("pulses") sent at the maximum speed that the configuration
// file gives for the device's network type. Direction by `type`:
//   0  download pulses (server -> client)
//   1  upload pulses (client -> server), from DoTest on
//   2  both; the upload pulses start with EPacket_ServerStart
// Download directions register like the UDP download (hello, response
// datagrams until EPacket_ServerStart), then analyse every pulse datagram
// (pulse_analysis.h) and report each long enough window; the server's
// EPacket_ServerQos records are forwarded unchanged and its
// EPacket_ServerSummary ends the test with event 103. In a test with
// download pulses, a server record of the download direction (record
// `type` 0) describes the windows as the server sent them, which a slower
// path does not deliver: it is not forwarded, and a summary of that
// direction ends the test with the totals of what the client received
// instead (its own windows). An upload-only test has no such records, so
// it forwards every server record whatever its `type` says. With download
// pulses only (`type` 0) the client's own finish ends the test the same
// way, with event 103 in place of its status event, should it come before
// the summary.
//
// The end of a test with download pulses (the summary or the client's own
// finish) first analyses every datagram that reached the host before it:
// what the data socket still holds and what waits in the queue, and closes
// the window still open (its end datagram may be lost or behind), so that
// every window gets its line and the final counts all bytes received over
// the windows' durations.
//
// Threads: the engine calls the operations from its main thread. The test
// owns its threads (response sender, queue reader, timer, upload sender)
// and joins them in Finish and in its destructor, after closing the control
// connection (so its handler, which may start the upload sender, no longer
// runs) and before closing the data socket. The data socket's receive
// thread feeds the queue; the control handler runs on the control
// connection's receive thread. mutex_ guards the analysis, the flags are
// atomics. consume_mutex_ makes one consumer of the queue at a time (the
// queue reader, or the end's drain on the thread that ends the test) and is
// held from taking a datagram to passing on its window, so the windows are
// reported in order and none after the final; the callbacks must not call
// into the test. No other lock is held while raising an event or a
// report.
#ifndef VARNO_ENGINE_KINDS_PULSE_BANDWIDTH_H_
#define VARNO_ENGINE_KINDS_PULSE_BANDWIDTH_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

#include "engine/base/tstc.h"
#include "engine/base/tsuc.h"
#include "engine/config/pulse_config.h"
#include "engine/kinds/kind_base.h"
#include "engine/kinds/pulse_analysis.h"
#include "engine/kinds/pulse_queue.h"
#include "engine/records/wire.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace kinds {

class PulseTest : public engine::TestBase {
 public:
  PulseTest() = default;
  ~PulseTest() override;

  int InitConfig(engine::TestParams params) override;
  int DoTest() override;
  int Finish() override;

  // The control handler: 0 when the server packet was accepted or
  // ignored, -1 when rejected. Public for the tests of bad input.
  int HandleControl(const uint8_t* body, size_t length);

  const PulseSettings& settings() const { return settings_; }
  uint32_t clientId() const { return builder_ ? builder_->clientId() : 0; }
  const engine::TestParams& params() const { return params_; }

 private:
  static void OnControl(void* owner, ts::TSTCHandle connection, int event, const void* data,
                        int length);
  static void OnDatagram(void* owner, ts::TSUCHandle object, int event, const void* data,
                         int length);
  bool Downloads() const { return params_.type != 1; }
  void StartSender();
  void ReaderThread();
  // Analyses one queued datagram and passes on its first-datagram event and
  // its window. True when the test time is up.
  bool AnalyseItem(const PulseItem& item) REQUIRES(consume_mutex_);
  // Before the final of a test with download pulses: everything received
  // until now analysed, the open window closed (see the top).
  void DrainBeforeFinal();
  void TimerThread();
  // The client's own end ("finish"): once, with event 0x60021306.
  void ClientFinish();
  void StopThreads();

  engine::TestParams params_;
  PulseSettings settings_;
  bool initialised_ = false;
  std::unique_ptr<wire::ClientMessageBuilder> builder_;
  std::unique_ptr<PulseQueue> queue_;

  std::atomic<ts::TSTCHandle> control_{0};
  std::atomic<ts::TSUCHandle> udp_{0};

  ts::Mutex consume_mutex_;                         // the queue's consumer, with its reports
  ts::Mutex mutex_ ACQUIRED_AFTER(consume_mutex_);  // the analysis
  std::unique_ptr<PulseAnalyzer> analyzer_ PT_GUARDED_BY(mutex_);  // set before the threads start

  std::atomic<bool> stop_{false};
  std::atomic<bool> server_started_{false};
  std::atomic<bool> qos_seen_{false};
  std::atomic<bool> summary_sent_{false};

  ts::Mutex threads_mutex_;  // the sender, started by the control handler
  std::thread sender_ GUARDED_BY(threads_mutex_);
  std::thread responder_;  // main thread only
  std::thread reader_;     // main thread only
  std::thread timer_;      // main thread only
};

}  // namespace kinds

#endif  // VARNO_ENGINE_KINDS_PULSE_BANDWIDTH_H_
