// The pulse upload windows as the server counts them when a narrow link
// drops the tail of every burst: the window ends and the client's finish
// are lost, and the counts must still reach the records and the summary.
#include "tools/server/pulse_sink.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/records/wire.h"

namespace {

constexpr uint32_t kClient = 7;
constexpr size_t kPayload = 1000;

// Feeds one datagram of `type` for window `number` at `at_ms`.
void Feed(server::PulseSink& sink, uint32_t type, uint32_t number, uint32_t index, int64_t at_ms) {
  std::vector<uint8_t> bytes(wire::kClientHeaderSize, 0);
  server::Datagram d;
  d.header.clientId = kClient;
  d.header.type = type;
  d.header.reserved4 = number;
  d.header.index = index;
  d.data = bytes.data();
  d.available = bytes.size();
  d.length = kPayload;
  d.arrivalUs = at_ms * 1000;
  sink.OnDatagramAt(d, at_ms);
}

// Window `number`: its start at `at_ms`, `count` data datagrams
// `spacing_ms` apart after it, and its end only when `with_end`.
void FeedWindow(server::PulseSink& sink, uint32_t number, uint32_t count, int64_t at_ms,
                bool with_end, int64_t spacing_ms = 1) {
  Feed(sink, wire::EPacket_PulseStart, number, 0, at_ms);
  for (uint32_t j = 1; j <= count; ++j) {
    Feed(sink, wire::EPacket_ClientPulseData, number, j, at_ms + j * spacing_ms);
  }
  if (with_end) Feed(sink, wire::EPacket_PulseEnd, number, 0, at_ms + (count + 1) * spacing_ms);
}

TEST(PulseSinkTest, WindowsWhoseEndsWereLostStillReachTheRecords) {
  server::PulseSink sink(kClient, kPayload);
  EXPECT_EQ(sink.QuietMs(0), -1) << "no window yet";
  FeedWindow(sink, 1, 100, 1000, false);
  // Nothing is complete while window 1 may still be running.
  EXPECT_EQ(sink.Take(1500).interval.bytes, 0u);
  // Window 2's first datagram ends window 1, end or not.
  FeedWindow(sink, 2, 50, 2000, false);
  wire::QosRecord r = sink.Take(2500);
  EXPECT_EQ(r.interval.bytes, 100 * kPayload);
  EXPECT_EQ(r.interval.durationMs, 99u) << "first to last data datagram";
  EXPECT_EQ(r.interval.packets, 100u);
  EXPECT_EQ(r.interval.lost, 0u);
  // The client is quiet after its last window; its finish never came.
  EXPECT_EQ(sink.QuietMs(2050 + 1500), 1500);
  EXPECT_TRUE(sink.QuietlyDone(2050 + 1500, 2000)) << "2 s client, quiet 1.5 s";
  EXPECT_FALSE(sink.finished());
  sink.CompleteOpen();
  r = sink.Take(3600);
  EXPECT_EQ(r.interval.bytes, 50 * kPayload);
  EXPECT_EQ(r.total.bytes, 150 * kPayload);
}

TEST(PulseSinkTest, AQuietSpellIsTheEndOnlyOnceTheClientsTimeIsUp) {
  server::PulseSink sink(kClient, kPayload);
  EXPECT_FALSE(sink.QuietlyDone(100000, 0)) << "no window yet";
  FeedWindow(sink, 1, 100, 1000, false);  // last datagram at 1100
  struct Case {
    int64_t now, time_ms;
    bool done;
  } cases[] = {
      {2599, 1000, false},  // quiet 1499 ms
      {2600, 1000, true},   // quiet 1500 ms, time up at 2000
      {4000, 5000, false},  // quiet 2.9 s, but a slow 5 s client may still send
      {5999, 5000, false}, {6000, 5000, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sink.QuietlyDone(c.now, c.time_ms), c.done) << c.now << " ms, time " << c.time_ms;
  }
}

TEST(PulseSinkTest, AWindowWithItsEndIsCompleteAtOnce) {
  server::PulseSink sink(kClient, kPayload);
  FeedWindow(sink, 1, 10, 1000, true);
  const wire::QosRecord r = sink.Take(1100);
  EXPECT_EQ(r.interval.bytes, 10 * kPayload);
  EXPECT_EQ(r.interval.durationMs, 11u) << "start to end";
  sink.CompleteOpen();  // nothing left open: nothing counted twice
  EXPECT_EQ(sink.Take(1200).total.bytes, 10 * kPayload);
}

// A window whose end was lost is complete once it has been quiet for a
// quarter second, or for four times its longest gap when its datagrams come
// slowly: its figure must not wait a second for the next window.
TEST(PulseSinkTest, AQuietWindowIsCompleteWithoutWaitingForTheNext) {
  struct Case {
    const char* name;
    int64_t spacing_ms;  // between the window's datagrams; its last at 1000 + 10 * spacing
    int64_t quiet_ms;    // after the last datagram until complete
  } cases[] = {
      {"back to back", 1, server::PulseSink::kWindowQuietMs},
      {"a slow pulse, 100 ms apart", 100, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server::PulseSink sink(kClient, kPayload);
    FeedWindow(sink, 1, 10, 1000, false, c.spacing_ms);
    const int64_t last = 1000 + 10 * c.spacing_ms;
    wire::QosRecord r;
    sink.CompleteQuiet(last + c.quiet_ms - 1);
    EXPECT_FALSE(sink.TakeWindow(last + c.quiet_ms - 1, &r)) << "still running";
    sink.CompleteQuiet(last + c.quiet_ms);
    ASSERT_TRUE(sink.TakeWindow(last + c.quiet_ms, &r));
    EXPECT_EQ(r.interval.bytes, 10 * kPayload);
    EXPECT_EQ(r.interval.durationMs, static_cast<uint32_t>(9 * c.spacing_ms))
        << "first to last data datagram";
    EXPECT_EQ(r.interval.packets, 10u);
  }
}

// Windows completed before the session takes them come back one record
// each, in order, each total up to its own window; the summary then has
// the rest.
TEST(PulseSinkTest, EachWindowIsARecordOfItsOwn) {
  server::PulseSink sink(kClient, kPayload);
  FeedWindow(sink, 1, 10, 1000, true);
  FeedWindow(sink, 2, 30, 2000, false);
  sink.CompleteQuiet(2030 + server::PulseSink::kWindowQuietMs);
  FeedWindow(sink, 3, 20, 3000, false);  // open
  wire::QosRecord r;
  ASSERT_TRUE(sink.TakeWindow(3500, &r));
  EXPECT_EQ(r.interval.bytes, 10 * kPayload);
  EXPECT_EQ(r.total.bytes, 10 * kPayload);
  ASSERT_TRUE(sink.TakeWindow(3500, &r));
  EXPECT_EQ(r.interval.bytes, 30 * kPayload);
  EXPECT_EQ(r.interval.durationMs, 29u);
  EXPECT_EQ(r.total.bytes, 40 * kPayload);
  EXPECT_FALSE(sink.TakeWindow(3500, &r));
  sink.CompleteOpen();
  r = sink.Take(4000);
  EXPECT_EQ(r.interval.bytes, 20 * kPayload);
  EXPECT_EQ(r.total.bytes, 60 * kPayload);
}

}  // namespace
