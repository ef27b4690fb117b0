#include "transfer/http/quality_math.h"

#include <gtest/gtest.h>

namespace http {
namespace {

TEST(QualityMathTest, TrimmedMean) {
  struct Case {
    std::vector<double> samples;
    double mean;
  };
  const Case cases[] = {
      {{}, 0},
      {{7}, 7},
      {{10, 20, 30}, 20},
      // Nine samples: every one counts.
      {{100, 1, 1, 1, 1, 1, 1, 1, 1}, 12},
      // Ten: samples 3 to 8 (first 10/4 = 2 and last 2 left out).
      {{10, 10, 20, 20, 20, 20, 20, 20, 5, 5}, 20},
      // Thirteen: the first 3 and the last 2 left out.
      {{90, 90, 90, 4, 4, 4, 4, 4, 4, 4, 4, 90, 90}, 4},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(TrimmedMean(c.samples), c.mean) << c.samples.size() << " samples";
  }
}

TEST(QualityMathTest, SampleSpeed) {
  EXPECT_DOUBLE_EQ(SampleSpeedMbps(1250000, 1000), 10);
  EXPECT_DOUBLE_EQ(SampleSpeedMbps(1250000, 500), 20);
  EXPECT_DOUBLE_EQ(SampleSpeedMbps(1250000, 0), 0);
  EXPECT_DOUBLE_EQ(SampleSpeedMbps(1250000, -5), 0);
}

}  // namespace
}  // namespace http
