/*
 * Checks that HandleTable gives live contexts distinct positive handles and that unknown or
 * released ones find nothing.
 */
#include "bridges/hd/handle_table.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace bridge::hd {
namespace {

TEST(HandleTableTest, SmallNonZeroHandlesForLiveContextsOnly) {
  HandleTable table;
  int a = 1, b = 2;
  const int32_t ha = table.Add(&a);
  const int32_t hb = table.Add(&b);
  EXPECT_GT(ha, 0);
  EXPECT_GT(hb, 0);
  EXPECT_NE(ha, hb);
  EXPECT_EQ(table.Find(ha), &a);
  EXPECT_EQ(table.Find(hb), &b);
  // 0, never-given and released handles find nothing.
  EXPECT_EQ(table.Find(0), nullptr);
  // Handles count up from 1, so ha is 1, hb is 2 and 102 was never given out.
  EXPECT_EQ(table.Find(hb + 100), nullptr);
  EXPECT_EQ(table.Find(-1), nullptr);
  EXPECT_EQ(table.Find(INT32_MAX), nullptr);
  EXPECT_EQ(table.Find(INT32_MIN), nullptr);
  EXPECT_EQ(table.Remove(INT32_MAX), nullptr);
  EXPECT_EQ(table.Remove(0), nullptr);
  EXPECT_EQ(table.Remove(ha), &a);
  EXPECT_EQ(table.Find(ha), nullptr);
  EXPECT_EQ(table.Remove(ha), nullptr);
  // A released handle is not handed out again at once.
  int c = 3;
  // The count stands at 2, so this gives 3 although 1 is free again.
  EXPECT_NE(table.Add(&c), ha);
  EXPECT_EQ(table.Add(nullptr), 0);
  // Handles 2 and 3 remain; the null context took none.
  EXPECT_EQ(table.RemoveAll().size(), 2u);
  EXPECT_EQ(table.Find(hb), nullptr);
}

}  // namespace
}  // namespace bridge::hd
