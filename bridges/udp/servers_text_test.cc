/*
 * Pins down the edge cases of the servers text parser: empty pieces, unpaired hosts, the pair
 * limit and out-of-range ports. Two of the three tests are tables of input and expected result.
 */
#include "bridges/udp/servers_text.h"

#include <gtest/gtest.h>

namespace bridge::udp {
namespace {

using Pieces = std::vector<std::string>;

TEST(SplitTest, Table) {
  struct Case {
    const char* text;
    Pieces want;
  } cases[] = {
      {"a::1::b::2", {"a", "1", "b", "2"}},
      {"a::::2", {"a", "", "2"}},  // two delimiters in a row: an empty piece
      {"", {""}},
      {"a", {"a"}},
      {"::", {"", ""}},
      {"a::1::", {"a", "1", ""}},
      {"a:1", {"a:1"}},
      {"a:::1", {"a", ":1"}},
  };
  // The trace names the input text, so a failing row can be told from the others.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(split(c.text, "::"), c.want);
  }
  EXPECT_EQ(split("a,b", ""), Pieces({"a,b"}));
}

TEST(ServerPairsTest, OnlyCompletePairsUpToTheLimit) {
  auto pairs = ServerPairs("10.0.0.1::5001::10.0.0.2::5002", 10);
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].host, "10.0.0.1");
  EXPECT_EQ(pairs[0].port, "5001");
  EXPECT_EQ(pairs[1].host, "10.0.0.2");
  EXPECT_EQ(pairs[1].port, "5002");

  EXPECT_EQ(ServerPairs("10.0.0.1::5001::10.0.0.2", 10).size(), 1u);  // a host without port
  EXPECT_EQ(ServerPairs("10.0.0.1::5001::10.0.0.2::5002", 1).size(), 1u);
  // An empty text still splits into one empty piece, but one piece is not a pair.
  EXPECT_EQ(ServerPairs("", 10).size(), 0u);
  std::string twelve;
  // Twelve complete pairs, so the limit and not the text decides the result.
  for (int i = 0; i < 12; ++i) twelve += "h::" + std::to_string(i) + "::";
  EXPECT_EQ(ServerPairs(twelve, 10).size(), 10u);
}

TEST(DecimalValueTest, Table) {
  EXPECT_EQ(DecimalValue("5001"), 5001);
  EXPECT_EQ(DecimalValue(" +42x"), 42);
  EXPECT_EQ(DecimalValue("-7"), -7);
  EXPECT_EQ(DecimalValue(""), 0);
  EXPECT_EQ(DecimalValue("port"), 0);
  EXPECT_EQ(DecimalValue("99999999999999999999"), 2147483647);
  // Written as a subtraction because 2147483648 does not fit in an int, so its negation is not an
  // int literal.
  EXPECT_EQ(DecimalValue("-99999999999999999999"), -2147483647 - 1);
}

}  // namespace
}  // namespace bridge::udp
