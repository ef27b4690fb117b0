// The measuring clock of the tests that count their own bytes (TCP download
// and upload, single and multi-server, and UDP download). One timer thread,
// ticking every 5 ms, owns what those kinds share:
//
//  - the first-tick discard: what arrived before the first report tick, one
//    second after Start (with `waitForData`: the first tick at least one
//    second after Start on which data has arrived), is not measured;
//  - the accounting: a record stamped T covers exactly the bytes counted up
//    to T, so the intervals add up to the total, byte for byte and
//    millisecond for millisecond, and each interval is right on its own;
//  - the no-flow end: `noFlowSeconds` without data ends the run with the
//    stopped report (reason 1) and no final record;
//  - the duration end: after `durationSeconds` of measuring the final
//    record, stamped at the last data time, goes to the final report.
//
// A kind supplies, through MeterSource, only how it reads its byte count
// and what it does on a stall; bytes counted on other threads reach the
// clock through Count.
//
// Threads: Count, Finish, End and the accessors may be called from any
// thread; Start and Shutdown from the owner's thread. mutex_ guards the
// times and counters (checked by the thread-safety analysis); no lock is held while the source or a
// report is called. The reports run on the timer thread, or on the caller of Finish. Shutdown (and
// the destructor) ends the timer thread without a report and joins it; the source and the reports
// must outlive it.
#ifndef VARNO_ENGINE_KINDS_INTERVAL_CLOCK_H_
#define VARNO_ENGINE_KINDS_INTERVAL_CLOCK_H_

#include <atomic>
#include <cstdint>
#include <thread>

#include "engine/kinds/meter_reports.h"
#include "engine/records/qos_record.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace kinds {

class IntervalClock;

// What one kind of test plugs into the clock.
class MeterSource {
 public:
  virtual ~MeterSource() = default;
  // Hands the bytes counted up to now to `clock`: counters read here go to
  // CountCollected; bytes whose arrival time is known go to Count with it.
  // Called before every record and before the first-tick discard; on the
  // timer thread, or on the caller of Finish.
  virtual void Collect(IntervalClock& clock) {}
  // Every tick of the timer thread, before anything else of the tick.
  virtual void OnTick(int64_t now_ms) {}
  // How long ago the moment lies that Collect can count up to (a sender
  // learns what its peer got one return trip late): records, the measuring
  // start and the duration end are then placed that much before the
  // collection. 0 for a count that reaches the collection itself.
  virtual int64_t CountLagMs() { return 0; }
  // The first tick: forget the per-connection figures counted so far.
  virtual void OnMeasureStart() {}
  // Fills the kind's own fields (type, packets, packetsize) of a record the
  // clock built, and logs what the kind logs with it.
  virtual void Complete(wire::QosRecord* record, bool final) {}
  // `idle_ms` without data (since `last_data_ms`): the kind's stall rule.
  // True to tick again at once instead of sleeping. Timer thread only.
  virtual bool OnIdle(int64_t now_ms, int64_t last_data_ms, int64_t idle_ms) { return false; }
  // The timer thread is about to end (the run ended).
  virtual void OnClockEnd() {}
};

class IntervalClock {
 public:
  struct Settings {
    int32_t noFlowSeconds = 0;
    int32_t durationSeconds = 0;
    // UDP download: no tick and no end before the first data.
    bool waitForData = false;
    // The no-flow log line gives the last data time instead of the idle
    // milliseconds.
    bool noFlowLogsLastTime = false;
  };

  IntervalClock(const Settings& settings, MeterSource* source, MeterReports reports);
  ~IntervalClock();
  IntervalClock(const IntervalClock&) = delete;
  IntervalClock& operator=(const IntervalClock&) = delete;

  // Sets the times to now and starts the timer thread. Once.
  void Start();
  // Joins the timer thread; the run ends without a report.
  void Shutdown();

  // `bytes` (0 allowed) counted with data at `at_ms`: the last data time
  // moves to `at_ms` when later, and data has been seen.
  void Count(uint64_t bytes, int64_t at_ms) EXCLUDES(mutex_);
  // From MeterSource::Collect only: `bytes` read from counters during this
  // collection. They reach the instant the collection ends, not the one it
  // began: a read preempted for a while still counts what arrived meanwhile,
  // and a stamp before the read would put those bytes in too short a span.
  // A source with a lag (CountLagMs) gives the instant its count reaches
  // instead, `reach_ms`, which then stamps the record.
  void CountCollected(uint64_t bytes, int64_t reach_ms = -1) EXCLUDES(mutex_);
  // Ends the run now with the final record, unless it ended already.
  void Finish();
  // Ends the run; true for the caller that ended it, which reports the end.
  bool End() { return !ended_.exchange(true); }
  bool ended() const { return ended_.load(); }
  bool dataSeen() const { return data_seen_.load(); }

 private:
  void TimerThread() EXCLUDES(mutex_);
  // Collects the source's bytes and returns the instant they reach: the
  // whole millisecond at whose start it reads them, or the instant the
  // source gave (CountCollected's reach_ms). A collection that took longer
  // than a fraction of a millisecond (the thread was preempted) is
  // repeated, so the stamp stays that close to the counts. `*reached` (when
  // given) tells whether the source gave the instant.
  int64_t CollectNow(bool* reached = nullptr) EXCLUDES(mutex_);
  // The record at `t` (its interval from the previous record); starts the
  // next interval.
  wire::QosRecord TakeRecord(int64_t t) EXCLUDES(mutex_);
  void StartMeasuring() EXCLUDES(mutex_);
  void ReportFinal() EXCLUDES(mutex_);

  const Settings settings_;
  MeterSource* const source_;
  const MeterReports reports_;

  ts::Mutex mutex_;
  int64_t measure_start_ GUARDED_BY(mutex_) = 0;
  int64_t last_report_time_ GUARDED_BY(mutex_) = 0;
  int64_t last_data_time_ GUARDED_BY(mutex_) = 0;  // never moves back
  uint64_t interval_bytes_ GUARDED_BY(mutex_) = 0;
  uint64_t total_bytes_ GUARDED_BY(mutex_) = 0;
  bool collected_ GUARDED_BY(mutex_) = false;  // CountCollected in the running collection
  int64_t reach_ GUARDED_BY(mutex_) = -1;      // its reach_ms, -1 for none

  std::atomic<bool> data_seen_{false};
  std::atomic<bool> ended_{false};
  std::thread timer_;  // Start and Shutdown only
};

}  // namespace kinds

#endif  // VARNO_ENGINE_KINDS_INTERVAL_CLOCK_H_
