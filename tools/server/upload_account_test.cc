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

TEST(UploadAccountTest, JitterInTheRfc3550Style) {
  UploadAccount steady(0, 1, 1000), swinging(0, 1, 1000);
  AddRun(&steady, 1, 200, {}, 700);
  // Transit alternates 500 us and 2500 us: |D| is 2 ms every time, and the
  // estimate converges on it.
  AddRun(&swinging, 1, 200, {}, 500, 2000);
  EXPECT_EQ(steady.Take(1000).interval.jitter, 0);
  wire::QosRecord r = swinging.Take(1000);
  EXPECT_EQ(r.interval.jitter, 2);
  EXPECT_EQ(r.total.jitter, 2);
  // After 3 datagrams the estimate is 2 ms * (1 - (15/16)^2) = 0.24 ms.
  UploadAccount young(0, 1, 1000);
  AddRun(&young, 1, 3, {}, 500, 2000);
  EXPECT_EQ(young.Take(1000).interval.jitter, 0);
}

}  // namespace
