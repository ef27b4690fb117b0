#include "tools/server/upload_account.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

using server::UploadAccount;

// Adds datagrams `from`..`to` except `missing`, 1000 bytes each, with a
// transit time of `transit_us` (plus `swing_us` on every other one).
void AddRun(UploadAccount* a, uint32_t from, uint32_t to, std::vector<uint32_t> missing,
            int64_t transit_us = 500, int64_t swing_us = 0) {
  for (uint32_t i = from; i <= to; ++i) {
    if (std::find(missing.begin(), missing.end(), i) != missing.end()) continue;
    int64_t send = 1000000000000 + i * 1000;
    a->Add(i, 1000, send, send + transit_us + (i % 2 == 0 ? swing_us : 0));
  }
}

TEST(UploadAccountTest, LossFromIndexGapsPerIntervalAndInTotal) {
  UploadAccount a(10000, 1, 1000);
  AddRun(&a, 1, 10, {5});
  wire::QosRecord r = a.Take(11000);
  EXPECT_EQ(r.type, 1u);
  EXPECT_EQ(r.reportTime, 11000u);
  EXPECT_EQ(r.packetsize, 1000u);
  EXPECT_EQ(r.interval.bytes, 9000u);
  EXPECT_EQ(r.interval.durationMs, 1000u);
  EXPECT_EQ(r.interval.packets, 10u);
  EXPECT_EQ(r.interval.lost, 1u);
  AddRun(&a, 11, 20, {15, 16});
  r = a.Take(12500);
  EXPECT_EQ(r.interval.durationMs, 1500u);
  EXPECT_EQ(r.interval.packets, 10u);
  EXPECT_EQ(r.interval.lost, 2u);
  EXPECT_EQ(r.total.bytes, 17000u);
  EXPECT_EQ(r.total.durationMs, 2500u);
  EXPECT_EQ(r.total.packets, 20u);
  EXPECT_EQ(r.total.lost, 3u);
  EXPECT_EQ(r.total.delay, 0);
  // An empty interval, and a late datagram from an earlier one: counted,
  // and never negative loss.
  r = a.Take(13000);
  EXPECT_EQ(r.interval.packets, 0u);
  EXPECT_EQ(r.interval.lost, 0u);
  AddRun(&a, 15, 15, {});
  r = a.Take(14000);
  EXPECT_EQ(r.interval.packets, 1u);
  EXPECT_EQ(r.interval.lost, 0u);
  EXPECT_EQ(r.total.lost, 2u);
  EXPECT_EQ(a.firstIndex(), 1u);
  EXPECT_EQ(a.highestIndex(), 20u);
  EXPECT_EQ(a.datagrams(), 18u);
}

TEST(UploadAccountTest, SummaryEndsAtTheLastDataArrival) {
  // Datagrams 1..100 arrive 1 ms apart, the last at 1000000100.5 ms.
  UploadAccount a(1000000000, 1, 1000);
  AddRun(&a, 1, 100, {});
  // The upload end comes 250 ms after the last datagram (a retransmitted
  // segment): the spans still end at the last arrival.
  wire::QosRecord r = a.TakeFinal(1000000350);
  EXPECT_EQ(r.total.durationMs, 100u);
  EXPECT_EQ(r.interval.durationMs, 100u);
  EXPECT_EQ(r.reportTime, 1000000100u);
  EXPECT_EQ(r.total.bytes, 100000u);
  // Without data the summary is taken when it is asked for.
  UploadAccount empty(5000, 1, 1000);
  EXPECT_EQ(empty.TakeFinal(6000).total.durationMs, 1000u);
  // The last datagram came before the last periodic record (a record taken
  // while the end was on its way): the summary ends at that record, so the
  // intervals still add up to the total.
  UploadAccount late(1000000000, 1, 1000);
  AddRun(&late, 1, 100, {});
  const wire::QosRecord periodic = late.Take(1000000300);
  wire::QosRecord last = late.TakeFinal(1000000400);
  EXPECT_EQ(last.interval.durationMs, 0u);
  EXPECT_EQ(last.total.durationMs, periodic.total.durationMs + last.interval.durationMs);
  EXPECT_EQ(last.total.bytes, periodic.total.bytes + last.interval.bytes);
}

TEST(UploadAccountTest, DuplicatesAndDatagramsLostBeforeTheFirst) {
  UploadAccount a(0, 1, 1000);
  AddRun(&a, 4, 4, {});  // 1..3 never came: numbering starts at 1
  AddRun(&a, 4, 4, {});  // a duplicate
  wire::QosRecord r = a.Take(1000);
  EXPECT_EQ(r.total.packets, 4u);
  EXPECT_EQ(r.total.lost, 2u);
}

TEST(UploadAccountTest, LossAfterTheLastArrivalCountsByTheUploadEnd) {
  // Datagrams 1..90 arrive, the client sent 100: its upload end says so.
  struct Case {
    uint32_t lastIndex;
    uint32_t packets, lost;
  } cases[] = {
      {100, 100, 10},  // the last ten were lost
      {90, 90, 0},     // nothing after the last arrival
      {0, 90, 0},      // an upload end without a number: the datagrams alone
      {80, 90, 0},     // a number below the highest seen says nothing more
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lastIndex);
    UploadAccount a(0, 1, 1000);
    AddRun(&a, 1, 60, {30});
    const wire::QosRecord periodic = a.Take(1000);
    AddRun(&a, 61, 90, {});
    const wire::QosRecord r = a.TakeFinal(2000, c.lastIndex);
    EXPECT_EQ(r.total.packets, c.packets);
    EXPECT_EQ(r.total.lost, c.lost + 1);
    // The tail belongs to the last interval: the intervals add up.
    EXPECT_EQ(r.interval.packets, c.packets - periodic.interval.packets);
    EXPECT_EQ(r.interval.lost, c.lost);
  }
}

TEST(UploadAccountTest, JitterIsTheMeanChangeOfTransitOverTheSpan) {
  struct Case {
    const char* name;
    int64_t swingUs;  // transit 500 us, plus this on every other datagram
    int32_t jitter;
  } cases[] = {
      {"steady", 0, 0},
      {"|D| 2 ms every time", 2000, 2},
      {"a mean of 1.5 ms rounds up", 1500, 2},
      {"a mean of 1.499 ms rounds down", 1499, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UploadAccount a(0, 1, 1000);
    AddRun(&a, 1, 200, {}, 500, c.swingUs);
    const wire::QosRecord r = a.Take(1000);
    EXPECT_EQ(r.interval.jitter, c.jitter);
    EXPECT_EQ(r.total.jitter, c.jitter);
  }
  // Three datagrams already give the mean of their two changes.
  UploadAccount young(0, 1, 1000);
  AddRun(&young, 1, 3, {}, 500, 2000);
  EXPECT_EQ(young.Take(1000).interval.jitter, 2);
}

TEST(UploadAccountTest, ACalmEndDoesNotHideARoughSpan) {
  // 200 datagrams whose transit swings by 2 ms, then 100 calm ones: a
  // running estimate that remembers about 16 datagrams has forgotten the
  // swings by the end (2 ms x (15/16)^99 < 0.01 ms); the span's mean has not.
  UploadAccount a(0, 1, 1000);
  AddRun(&a, 1, 200, {}, 500, 2000);
  EXPECT_EQ(a.Take(1000).interval.jitter, 2);
  AddRun(&a, 201, 300, {}, 500);
  const wire::QosRecord r = a.TakeFinal(2000, 300);
  // The second interval: one change of 2 ms (back from the last swing)
  // and 99 of 0, 0.02 ms; the total: 200 changes of 2 ms in 299, 1.34 ms.
  EXPECT_EQ(r.interval.jitter, 0);
  EXPECT_EQ(r.total.jitter, 1);
}

}  // namespace
