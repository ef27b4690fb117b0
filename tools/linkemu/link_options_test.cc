/*
 * Feeds ParseLinkOptions the words that would follow the program name and checks the LinkOptions
 * it fills in. The tests cover plain and per-direction forms, each preset beside an option, the
 * queue limit derived from the delays, and command lines that must be refused. Every parse starts
 * from a fresh LinkOptions, so no case sees what an earlier one set.
 */
#include "tools/linkemu/link_options.h"

#include <gtest/gtest.h>

namespace linkemu {
namespace {

// Delays are given in milliseconds but stored in nanoseconds.
constexpr int64_t kMs = 1000000;

TEST(LinkOptionsTest, DirectionsAndPresets) {
  LinkOptions o;
  ASSERT_EQ(ParseLinkOptions({"--delay",
                              "10",
                              "--down-delay",
                              "30",
                              "--up-rate",
                              "20M",
                              "--jitter",
                              "2",
                              "--jitter-shape",
                              "normal",
                              "--down-reorder",
                              "--up-bottleneck",
                              "last",
                              "--loss",
                              "1:4",
                              "--seed",
                              "9",
                              "--log-dir",
                              "/tmp/x",
                              "--name",
                              "lk",
                              "--exit-after",
                              "30"},
                             &o),
            "");
  EXPECT_EQ(o.up.delayNs, 10 * kMs);
  EXPECT_EQ(o.down.delayNs, 30 * kMs);
  EXPECT_TRUE(o.up.rate.limited());
  EXPECT_FALSE(o.down.rate.limited());
  EXPECT_EQ(o.down.jitterShape, JitterShape::kNormal);
  EXPECT_FALSE(o.up.reorder);
  EXPECT_TRUE(o.down.reorder);
  EXPECT_TRUE(o.up.bottleneckLast);
  EXPECT_FALSE(o.down.bottleneckLast);
  // 1 percent loss in bursts of 4 packets on average: toGood is 1/4, and toBad must be 0.01 * 0.25
  // / 0.99, about 0.0025, for the long-run loss to come out at 0.01.
  EXPECT_NEAR(o.up.loss.ExpectedLoss(), 0.01, 1e-12);
  EXPECT_EQ(o.seed, 9u);
  EXPECT_EQ(o.logDir, "/tmp/x");
  EXPECT_EQ(o.name, "lk");
  EXPECT_EQ(o.exitAfterSecs, 30);

  // A preset is applied first, so options beside it win wherever they are.
  for (const LinkPreset& p : LinkPresets()) {
    LinkOptions q;
    EXPECT_EQ(ParseLinkOptions({"--up-delay", "1", "--preset", p.name}, &q), "") << p.name;
    EXPECT_EQ(q.up.delayNs, kMs) << p.name;
    // Holds each entry of LinkPresets() to a limited down rate, so a new preset without one fails
    // here.
    EXPECT_TRUE(q.down.rate.limited()) << p.name;
  }
}

// The bottleneck's queue defaults to one round trip (both delays, at least
// 20 ms), also with a preset; --queue sets it, per direction too.
TEST(LinkOptionsTest, QueueDefaultsToOneRoundTrip) {
  struct Case {
    std::vector<std::string> args;
    // Expected limits in milliseconds. Delays of 5 and 45 give both directions 5 + 45 = 50; with
    // no delay the sum is 0 and the 20 ms floor applies; --up-queue 10 changes up alone and leaves
    // down at 50 + 50 = 100.
    int64_t upMs, downMs;
  } cases[] = {
      {{"--rate", "20M"}, 20, 20},
      {{"--rate", "20M", "--delay", "20"}, 40, 40},
      {{"--delay", "5", "--down-delay", "45"}, 50, 50},
      {{"--delay", "50", "--up-queue", "10"}, 10, 100},
      {{"--delay", "50", "--queue", "0"}, 0, 0},
      {{"--preset", "3g"}, 150, 150},
  };
  for (const Case& c : cases) {
    LinkOptions o;
    ASSERT_EQ(ParseLinkOptions(c.args, &o), "") << c.args[0];
    EXPECT_EQ(o.up.queueLimitNs, c.upMs * kMs) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(o.down.queueLimitNs, c.downMs * kMs) << c.args[0] << " " << c.args[1];
  }
}

TEST(LinkOptionsTest, Errors) {
  const std::vector<std::vector<std::string>> bad = {
      {"--delay"},        {"--delay", "x"},      {"--up-delay", "-1"},
      {"--loss", "200"},  {"--rate", "0:10M,1"}, {"--jitter-shape", "pareto"},
      {"--preset", "5g"}, {"--preset"},          {"--sideways-delay", "1"},
      {"stray"},          {"--burst", "0"},      {"--bottleneck", "middle"},
      {"--seed", "x"},
  };
  for (const auto& args : bad) {
    LinkOptions o;
    // Only the presence of an error is checked, so messages can be reworded freely.
    EXPECT_NE(ParseLinkOptions(args, &o), "") << args[0];
  }
}

}  // namespace
}  // namespace linkemu
