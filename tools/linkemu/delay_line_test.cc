// The link's scheduling on a fake clock: every time below is a number we
// pass in, so each bound is exact arithmetic, not luck.
#include "tools/linkemu/delay_line.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace linkemu {
namespace {

constexpr int64_t kMs = 1000000;

DirectionParams RateOnly(int64_t bps) {
  DirectionParams p;
  p.rate = RateSchedule::Constant(bps);
  return p;
}

TEST(DelayLineTest, FixedDelayWithoutRateOrJitter) {
  DirectionParams p;
  p.delayNs = 25 * kMs;
  DelayLine line(p, 1);
  for (int64_t t : {0LL, 3LL, 1000LL * kMs}) {
    Verdict v = line.Offer(t, 1500);
    EXPECT_EQ(v.fate, Fate::kPass);
    EXPECT_EQ(v.departureNs, t + 25 * kMs);
  }
}

// A burst offered at once leaves one packet per serialisation time.
TEST(DelayLineTest, RateSpacesABurst) {
  struct Case {
    int64_t bps;
    int bytes;
    int64_t gapNs;
  } cases[] = {
      {10'000'000, 1500, 1'200'000}, {500'000'000, 1500, 24'000}, {1'000'000, 100, 800'000}};
  for (const Case& c : cases) {
    DirectionParams p = RateOnly(c.bps);
    p.burstBytes = c.bytes;
    p.queueLimitNs = 10'000 * kMs;
    DelayLine line(p, 1);
    std::vector<int64_t> out;
    out.reserve(1000);
    for (int i = 0; i < 1000; ++i) out.push_back(line.Offer(0, c.bytes).departureNs);
    EXPECT_EQ(out[0], 0) << c.bps;  // the full bucket lets the first go at once
    for (size_t i = 1; i < out.size(); ++i) EXPECT_NEAR(out[i] - out[i - 1], c.gapNs, 1) << c.bps;
  }
}

// A deeper bucket passes that many bytes at once after an idle spell, and
// refills no deeper than that.
TEST(DelayLineTest, BucketDepthBoundsTheBurst) {
  DirectionParams p = RateOnly(12'000'000);  // 1 ms per 1500 bytes
  p.burstBytes = 4 * 1500;
  DelayLine line(p, 1);
  for (int round = 0; round < 2; ++round) {
    const int64_t start = round * 1000 * kMs;  // a long idle spell before round 1
    for (int i = 0; i < 4; ++i) EXPECT_EQ(line.Offer(start, 1500).departureNs, start);
    EXPECT_EQ(line.Offer(start, 1500).departureNs, start + kMs);
    EXPECT_EQ(line.Offer(start, 1500).departureNs, start + 2 * kMs);
  }
}

// Offered at twice the rate: the queue fills to its limit and drops the
// excess; what passes leaves at exactly the rate, none waits beyond the
// limit.
TEST(DelayLineTest, QueueLimitDropsTheExcess) {
  DirectionParams p = RateOnly(12'000'000);
  p.queueLimitNs = 20 * kMs;
  DelayLine line(p, 1);
  int passed = 0, dropped = 0;
  int64_t last = 0;
  for (int i = 0; i < 4000; ++i) {
    const int64_t t = i * kMs / 2;  // 1500 bytes every 0.5 ms = 24 Mbit/s
    Verdict v = line.Offer(t, 1500);
    if (v.fate == Fate::kQueue) {
      ++dropped;
      continue;
    }
    ASSERT_EQ(v.fate, Fate::kPass);
    EXPECT_LE(v.departureNs - t, 20 * kMs);
    last = v.departureNs;
    ++passed;
  }
  // 2000 ms offered; passed = one per ms until the last departure.
  const int64_t whole_ms = last / kMs;  // the last departure's millisecond
  EXPECT_NEAR(passed, whole_ms + 1, 1);
  EXPECT_NEAR(dropped, 4000 - passed, 0);
  EXPECT_NEAR(passed, 2000 + 20, 2);  // the rate's share plus the queue's content
}

// The queue is a tail-drop FIFO bounded in bytes (rate × limit), whatever
// the packets' size: a burst into an idle link passes the bucket's depth
// plus the limit's bytes and drops the rest; a drop holds no state (the
// next packet that fits passes) and uses no rate; an idle link takes a
// burst again at once.
TEST(DelayLineTest, QueueIsATailDropFifoOfLimitBytes) {
  struct Case {
    int bytes;
    int passed;  // of a burst of 200 at time 0
  } cases[] = {
      // 12 Mbit/s: 1500 bytes a ms; limit 20.5 ms. 1500-byte packets: one
      // on the bucket, 20 that wait up to 20 ms. 500-byte ones: three on
      // the bucket, 61 that wait a third of a ms each.
      {1500, 21},
      {500, 64},
  };
  for (const Case& c : cases) {
    DirectionParams p = RateOnly(12'000'000);
    p.queueLimitNs = 20 * kMs + kMs / 2;
    DelayLine line(p, 1);
    int passed = 0;
    int64_t last = 0;
    for (int i = 0; i < 200; ++i) {
      const Verdict v = line.Offer(0, c.bytes);
      if (v.fate == Fate::kPass) {
        EXPECT_EQ(i, passed) << c.bytes << ": the first ones pass, the tail drops";
        last = v.departureNs;
        ++passed;
      }
    }
    EXPECT_EQ(passed, c.passed) << c.bytes;
    // One packet's time later there is room for exactly one more.
    const int64_t slot = c.bytes * kMs / 1500;
    const Verdict next = line.Offer(slot, c.bytes);
    ASSERT_EQ(next.fate, Fate::kPass) << c.bytes;
    EXPECT_NEAR(next.departureNs, last + slot, 1000) << c.bytes << ": the drops used no rate";
    EXPECT_EQ(line.Offer(slot, c.bytes).fate, Fate::kQueue) << c.bytes;
    // Long after the queue drained: the bucket's depth passes at once.
    EXPECT_EQ(line.Offer(1000 * kMs, c.bytes).departureNs, 1000 * kMs) << c.bytes;
  }
}

// Rate steps (100 → 20 → 100 Mbit/s) under a saturating load: the bytes
// that leave in each part are the part's rate times its length.
TEST(DelayLineTest, RateStepsUnderSaturation) {
  DirectionParams p;
  ASSERT_EQ(ParseSchedule("0:100M,1:20M,2:100M", &p.rate), "");
  p.queueLimitNs = 5 * kMs;
  DelayLine line(p, 1);
  std::vector<int64_t> perSecond(3, 0);
  for (int64_t t = 0; t < 3000 * kMs; t += 50000) {  // 240 Mbit/s offered
    Verdict v = line.Offer(t, 1500);
    if (v.fate == Fate::kPass && v.departureNs < 3000 * kMs)
      perSecond[v.departureNs / (1000 * kMs)] += 1500;
  }
  EXPECT_NEAR(perSecond[0] * 8.0, 100e6, 100e6 * 0.001);
  EXPECT_NEAR(perSecond[1] * 8.0, 20e6, 20e6 * 0.002);
  EXPECT_NEAR(perSecond[2] * 8.0, 100e6, 100e6 * 0.001);
}

// The steps count from the restart; a zero-rate step is an outage that
// holds packets until it ends, or drops those that would wait too long.
TEST(DelayLineTest, RestartAndOutage) {
  DirectionParams p;
  ASSERT_EQ(ParseSchedule("0:12M,1:0,1.01:12M", &p.rate), "");
  p.queueLimitNs = 15 * kMs;
  DelayLine line(p, 1);
  line.RestartSchedule(500 * kMs);
  // Before the restart's second 1 the rate is 12 Mbit/s.
  EXPECT_EQ(line.Offer(1000 * kMs, 1500).departureNs, 1000 * kMs);
  // In the outage (1500 ms to 1510 ms on this clock) a packet waits for its
  // end although the bucket is full; the next one for its own tokens.
  EXPECT_EQ(line.Offer(1502 * kMs, 1500).departureNs, 1510 * kMs);
  EXPECT_EQ(line.Offer(1503 * kMs, 1500).departureNs, 1511 * kMs);

  DirectionParams dead;
  ASSERT_EQ(ParseSchedule("0:12M,1:0", &dead.rate), "");
  DelayLine down(dead, 1);
  EXPECT_EQ(down.Offer(1100 * kMs, 1500).fate, Fate::kQueue);
}

struct Moments {
  double mean = 0, sd = 0, min = 1e18, max = -1e18;
};

Moments DelaysOf(const DirectionParams& p, int n, int64_t spacing) {
  DelayLine line(p, 7);
  std::vector<double> d;
  for (int i = 0; i < n; ++i) {
    const int64_t t = i * spacing;
    d.push_back(static_cast<double>(line.Offer(t, 1500).departureNs - t));
  }
  Moments m;
  for (double x : d) {
    m.mean += x / n;
    m.min = std::min(m.min, x);
    m.max = std::max(m.max, x);
  }
  for (double x : d) m.sd += (x - m.mean) * (x - m.mean) / n;
  m.sd = std::sqrt(m.sd);
  return m;
}

// Jitter around the delay: uniform ±j (deviation j/√3) and normal with
// deviation j; with packets spaced wider than the jitter, keeping the order
// changes nothing.
TEST(DelayLineTest, JitterShapes) {
  for (bool reorder : {true, false}) {
    DirectionParams p;
    p.delayNs = 50 * kMs;
    p.jitterNs = 10 * kMs;
    p.reorder = reorder;
    Moments u = DelaysOf(p, 200000, 100 * kMs);
    EXPECT_NEAR(u.mean, 50 * kMs, 0.05 * kMs);
    EXPECT_NEAR(u.sd, 10 * kMs / std::sqrt(3.0), 0.05 * kMs);
    EXPECT_GE(u.min, 40 * kMs);
    EXPECT_LE(u.max, 60 * kMs);
    p.jitterShape = JitterShape::kNormal;
    Moments n = DelaysOf(p, 200000, 100 * kMs);
    EXPECT_NEAR(n.mean, 50 * kMs, 0.1 * kMs);
    EXPECT_NEAR(n.sd, 10 * kMs, 0.1 * kMs);
  }
}

// Packets closer together than the jitter: in order unless reordering is
// asked for, and then some do overtake.
TEST(DelayLineTest, OrderKeptUnlessReorderAsked) {
  for (bool reorder : {false, true}) {
    DirectionParams p;
    p.delayNs = 20 * kMs;
    p.jitterNs = 5 * kMs;
    p.reorder = reorder;
    DelayLine line(p, 3);
    int overtaken = 0;
    int64_t prev = 0;
    for (int i = 0; i < 10000; ++i) {
      const int64_t d = line.Offer(i * 100000, 1500).departureNs;
      if (d < prev) ++overtaken;
      prev = d;
    }
    if (reorder) {
      EXPECT_GT(overtaken, 1000);
    } else {
      EXPECT_EQ(overtaken, 0);
    }
  }
}

// Jitter with the order kept bunches packets behind a late one. With the
// bottleneck first the bunches reach the receiver as they are; with it
// last they queue there and leave one serialisation time apart, and the
// delay is paid before the queue (none leaves sooner than delay − jitter
// nor waits in the queue beyond its limit).
TEST(DelayLineTest, BottleneckLastSpacesTheJittersBunches) {
  for (bool last : {false, true}) {
    DirectionParams p = RateOnly(12'000'000);  // 1 ms per 1500 bytes
    p.delayNs = 20 * kMs;
    p.jitterNs = 5 * kMs;
    p.queueLimitNs = 40 * kMs;
    p.bottleneckLast = last;
    DelayLine line(p, 5);
    int64_t prev = INT64_MIN, closest = INT64_MAX;
    for (int i = 0; i < 5000; ++i) {
      const int64_t t = i * 1200 * int64_t{1000};  // 1.2 ms apart: below the rate
      const Verdict v = line.Offer(t, 1500);
      ASSERT_EQ(v.fate, Fate::kPass) << i;
      EXPECT_GE(v.departureNs - t, 15 * kMs) << i;
      EXPECT_LE(v.departureNs - t, 25 * kMs + 40 * kMs) << i;
      if (prev != INT64_MIN) closest = std::min(closest, v.departureNs - prev);
      prev = v.departureNs;
    }
    if (last) {
      EXPECT_GE(closest, kMs - 1);
    } else {
      EXPECT_LT(closest, kMs / 10);
    }
  }
}

// Lost packets use no rate; the same seed gives the same pattern.
TEST(DelayLineTest, LossBeforeTheBottleneckAndSeeds) {
  DirectionParams p = RateOnly(12'000'000);
  p.loss = LossParams::Random(0.5);
  p.queueLimitNs = 1000000 * kMs;
  DelayLine a(p, 42), b(p, 42);
  int64_t passed = 0, lastDeparture = 0;
  for (int i = 0; i < 1000; ++i) {
    Verdict va = a.Offer(0, 1500), vb = b.Offer(0, 1500);
    ASSERT_EQ(va.fate, vb.fate);
    if (va.fate == Fate::kPass) {
      lastDeparture = va.departureNs;
      ++passed;
    }
  }
  EXPECT_EQ(lastDeparture, (passed - 1) * kMs);
}

}  // namespace
}  // namespace linkemu
