// Loss and jitter of the UDP download stream, from the server header that
// varno-server writes into every data datagram: `sequence` counts the
// datagrams of the stream from 1, `sendSec`/`sendUsec` is when it left.
//
// Loss is counted as the datagrams expected by sequence number less those
// received (so a late datagram fills the gap it left instead of counting
// twice): a span expects the numbers above the highest one seen at its
// start up to the highest one seen at its end, and the spans of successive
// records partition the numbers, so the intervals add up to the total. A
// run lost just before a span's start counts in it, one lost just before
// its end (nothing later has arrived to show the gap) does not: on a
// steady stream the edges balance. The server's finish carries no count
// of what it sent, so nothing can show a run lost after the last arrival.
// Jitter is the mean absolute change of the transit time (receive − send)
// between consecutive datagrams, the figure the QosRecord's `jitter`
// field carries, computed in microseconds and rounded to whole ms once.
//
// Threads: Add runs on the data socket's receive thread, the others on the
// measuring clock's thread; mutex_ guards everything.
#ifndef VARNO_ENGINE_KINDS_UDP_STREAM_QUALITY_H_
#define VARNO_ENGINE_KINDS_UDP_STREAM_QUALITY_H_

#include <cstddef>
#include <cstdint>

#include "engine/records/qos_record.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace kinds {

class StreamQuality {
 public:
  explicit StreamQuality(uint32_t client_id) : client_id_(client_id) {}

  // One received datagram (its bytes, its length) and its receive time in
  // microseconds since the epoch. Datagrams without a server header of this
  // test's client id change nothing.
  void Add(const uint8_t* datagram, size_t length, int64_t recv_us);
  // The measured span begins: what came before it is not part of it.
  void StartSpan();
  // True once a stamped datagram was seen (the figures mean something).
  bool stamped() const;
  // Closes the running interval at this instant, as the measuring clock's
  // collection does with the byte counts, so that a record never holds a
  // datagram that came after its stamp however late Fill runs; the next
  // interval starts. Several takes before a Fill add up.
  void Take();
  // Fills `lost`, `jitter` and `packets` (datagrams expected) of the
  // record's interval block (what the takes since the previous Fill or
  // StartSpan closed; a take now when there was none) and of its total
  // block (since StartSpan, up to the last take).
  void Fill(wire::QosRecord* record);

 private:
  struct Span {
    int64_t base = 0;  // the highest number seen when the span began
    int64_t received = 0;
    int64_t jitterSumUs = 0;
    int64_t jitterCount = 0;
    void Begin(int64_t highest) { *this = Span{highest, 0, 0, 0}; }
    // The span that follows this one, added to it.
    void Extend(const Span& next) {
      received += next.received;
      jitterSumUs += next.jitterSumUs;
      jitterCount += next.jitterCount;
    }
    void FillBlock(int64_t highest, wire::QosBlock* block) const;
  };

  void TakeLocked() REQUIRES(mutex_);

  const uint32_t client_id_;
  mutable ts::Mutex mutex_;
  bool seen_ GUARDED_BY(mutex_) = false;
  int64_t highest_ GUARDED_BY(mutex_) = 0;  // highest sequence number received
  int64_t prev_transit_us_ GUARDED_BY(mutex_) = 0;
  Span interval_ GUARDED_BY(mutex_);
  Span total_ GUARDED_BY(mutex_);
  // What the takes since the last Fill closed, up to `taken_highest_`.
  bool taken_ GUARDED_BY(mutex_) = false;
  int64_t taken_highest_ GUARDED_BY(mutex_) = 0;
  Span taken_interval_ GUARDED_BY(mutex_);
  Span taken_total_ GUARDED_BY(mutex_);
};

}  // namespace kinds

#endif  // VARNO_ENGINE_KINDS_UDP_STREAM_QUALITY_H_
