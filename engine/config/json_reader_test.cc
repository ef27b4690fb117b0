#include "engine/config/json_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace {

using json::Node;
using json::NodePtr;
using json::NodeType;

// Parses from a heap buffer of exactly the text's size, without a
// terminating zero, so that a sanitizer build catches any read past it.
NodePtr ParseExact(const std::string& text) {
  std::unique_ptr<char[]> copy(new char[text.size() == 0 ? 1 : text.size()]);
  memcpy(copy.get(), text.data(), text.size());
  return json::parse(copy.get(), text.size());
}

std::string Nested(int depth, const std::string& open, const std::string& close) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += "1";
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(JsonReaderTest, ScalarValues) {
  struct Case {
    std::string text;
    NodeType type;
    int32_t int_value;
    double double_value;
    int64_t int64_value;
  } cases[] = {
      {"null", NodeType::kNull, 0, 0, 0},
      {"false", NodeType::kFalse, 0, 0, 0},
      {"true", NodeType::kTrue, 1, 0, 0},
      {"\x01\t\r\n true", NodeType::kTrue, 1, 0, 0},  // bytes 1..32 are white space
      {"truex", NodeType::kTrue, 1, 0, 0},            // prefix match, the rest ignored
      {"0", NodeType::kNumber, 0, 0, 0},
      {"-12", NodeType::kNumber, -12, -12, -12},
      {"1.75", NodeType::kNumber, 1, 1.75, 1},
      {"-1.75", NodeType::kNumber, -1, -1.75, -1},  // truncated towards zero
      {"2E3", NodeType::kNumber, 2000, 2000, 2000},
      {"1e+2", NodeType::kNumber, 100, 100, 100},
      {"2147483646", NodeType::kNumber, 2147483646, 2147483646.0, 2147483646},
      {"-2147483647", NodeType::kNumber, -2147483647, -2147483647.0, -2147483647},
      // Bounds themselves and beyond: large numbers, 32-bit value clamped.
      {"2147483647", NodeType::kLargeNumber, INT32_MAX, 2147483647.0, 2147483647},
      {"3000000000", NodeType::kLargeNumber, INT32_MAX, 3e9, 3000000000LL},
      {"-2147483648", NodeType::kLargeNumber, INT32_MIN, -2147483648.0, -2147483648LL},
      {"-3000000000", NodeType::kLargeNumber, INT32_MIN, -3e9, -3000000000LL},
      {"9223372036854775807", NodeType::kLargeNumber, INT32_MAX, 9223372036854775807.0, INT64_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    NodePtr n = ParseExact(c.text);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->type, c.type);
    EXPECT_EQ(n->int_value, c.int_value);
    EXPECT_EQ(n->double_value, c.double_value);
    EXPECT_EQ(n->int64_value, c.int64_value);
    EXPECT_EQ(n->child, nullptr);
  }
}

TEST(JsonReaderTest, Strings) {
  struct Case {
    std::string text;
    std::string value;
  } cases[] = {
      {R"("")", ""},
      {R"("LTE")", "LTE"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u00E9")", "A\xC3\xA9\xC3\xA9"},
      {R"("\u20AC")", "\xE2\x82\xAC"},
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},  // surrogate pair, one 4-byte code point
      {R"("\uDBFF\uDFFF")", "\xF4\x8F\xBF\xBF"},  // U+10FFFF
      {"\"a\tb\xC3\xA9\"", "a\tb\xC3\xA9"},       // raw bytes pass through
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    NodePtr n = ParseExact(c.text);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->type, NodeType::kString);
    EXPECT_EQ(n->text, c.value);
  }
}

TEST(JsonReaderTest, RejectedTexts) {
  const std::string cases[] = {
      // Empty, white space, unknown or cut literals.
      "",
      "  \n ",
      "nul",
      "tru",
      "fals",
      "x",
      "+1",
      ".5",
      // Number tokens that are not entirely a number.
      "-",
      "1e",
      "1.2.3",
      "--1",
      "[1-]",
      // Strings: unterminated, cut escapes, bad escapes.
      "\"abc",
      "\"abc\\",
      "\"\\",
      "\"\\x\"",
      "\"\\u12\"",
      "\"\\u12",
      "\"\\uZZZZ\"",
      "\"\\u0000\"",         // code point 0
      "\"\\uDC00\"",         // lone low surrogate
      "\"\\uD83D\"",         // high surrogate without a partner
      "\"\\uD83Dx\"",        // ... followed by something else
      "\"\\uD83D\\u0041\"",  // ... followed by a non-surrogate escape
      "\"\\uD83D\\uD83D\"",  // ... followed by another high surrogate
      "\"\\uD83D\\uDE\"",    // ... partner cut short
      // Arrays and objects: missing separators, trailing commas, truncation.
      "[",
      "[1",
      "[1,",
      "[1,]",
      "[1 2]",
      "[,1]",
      "[1;2]",
      "{",
      "{\"a\"",
      "{\"a\":",
      "{\"a\":1",
      "{\"a\":1,}",
      "{\"a\" 1}",
      "{\"a\":}",
      "{a:1}",
      "{1:1}",
      "{\"a\":1 \"b\":2}",
      "{\"a\":[1}",
      "[{\"a\":1]",
      // Errors deep inside are not lost on the way out.
      "{\"LTE\":{\"maxUpSpeed\":20000,\"maxDownSpeed\":\"\\q\"}}",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseExact(text));
  }
}

TEST(JsonReaderTest, ContainersLinkSiblingsBothWaysAndNameMembers) {
  NodePtr root = ParseExact(" { \"a\" : [ 1 , true , \"x\" , [ ] , { } ] ,\n\t\"b\":null } ");
  ASSERT_TRUE(root);
  ASSERT_EQ(root->type, NodeType::kObject);
  const Node* a = root->child;
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->name, "a");
  EXPECT_EQ(a->prev, nullptr);
  ASSERT_EQ(a->type, NodeType::kArray);
  const Node* b = a->next;
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->name, "b");
  EXPECT_EQ(b->type, NodeType::kNull);
  EXPECT_EQ(b->prev, a);
  EXPECT_EQ(b->next, nullptr);

  const NodeType expected[] = {NodeType::kNumber, NodeType::kTrue, NodeType::kString,
                               NodeType::kArray, NodeType::kObject};
  const Node* item = a->child;
  const Node* previous = nullptr;
  for (NodeType t : expected) {
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->type, t);
    EXPECT_EQ(item->prev, previous);
    EXPECT_EQ(item->name, "");  // array elements have no names
    EXPECT_EQ(item->child, nullptr);
    previous = item;
    item = item->next;
  }
  EXPECT_EQ(item, nullptr);
}

TEST(JsonReaderTest, GetObjectItemMatchesNamesIgnoringCase) {
  NodePtr root = ParseExact(R"({"lTe":{"maxUpSpeed":1},"LTE":2,"wifi":3,"":4,"list":[5]})");
  ASSERT_TRUE(root);
  struct Case {
    const char* key;
    const char* found;  // name of the member found; null: none
  } cases[] = {
      {"LTE", "lTe"},  // the first of two matches
      {"lte", "lTe"},   {"WIFI", "wifi"},   {"Wifi", "wifi"}, {"", ""},
      {"WIF", nullptr}, {"WIFI2", nullptr}, {"5G", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const Node* n = json::getObjectItem(root.get(), c.key);
    if (c.found == nullptr) {
      EXPECT_EQ(n, nullptr);
    } else {
      ASSERT_NE(n, nullptr);
      EXPECT_EQ(n->name, c.found);
    }
  }
  // Only objects have members.
  const Node* list = json::getObjectItem(root.get(), "list");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(json::getObjectItem(list, ""), nullptr);
  EXPECT_EQ(json::getObjectItem(nullptr, "LTE"), nullptr);
  EXPECT_EQ(json::getObjectItem(root.get(), nullptr), nullptr);
}

TEST(JsonReaderTest, NestingIsBoundedForArraysAndObjects) {
  struct Case {
    std::string open, close;
    int levels;  // nesting levels that one `open` adds
  } kinds[] = {{"[", "]", 1}, {"{\"a\":", "}", 1}, {"[{\"k\":", "}]", 2}};
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.open);
    const int per = k.levels;
    EXPECT_TRUE(ParseExact(Nested(json::kMaxDepth / per, k.open, k.close)));
    EXPECT_FALSE(ParseExact(Nested(json::kMaxDepth / per + 1, k.open, k.close)));
    // Far too deep: fails without exhausting the stack.
    EXPECT_FALSE(ParseExact(Nested(1000000 / per, k.open, k.close)));
    // Deep but unterminated.
    EXPECT_FALSE(ParseExact(std::string(1000000, k.open[0])));
  }
}

TEST(JsonReaderTest, WideTreesAreReleasedWithoutRecursion) {
  // 200,000 siblings and 256 levels, each level with siblings of its own.
  std::string flat = "[";
  for (int i = 0; i < 200000; ++i) flat += i ? ",0" : "0";
  flat += "]";
  EXPECT_TRUE(ParseExact(flat));
  std::string deep;
  for (int i = 0; i < json::kMaxDepth; ++i) deep += "[1,2,";
  deep += "3";
  for (int i = 0; i < json::kMaxDepth; ++i) deep += ",4]";
  EXPECT_TRUE(ParseExact(deep));
}

TEST(JsonReaderTest, NumberTokensAreBounded) {
  std::string digits63(json::kMaxNumberToken, '7');
  std::string digits64 = digits63 + "7";
  // At the top level the run is cut after 63 characters; the rest is
  // trailing text.
  NodePtr top = ParseExact(digits64);
  ASSERT_TRUE(top);
  EXPECT_EQ(top->type, NodeType::kLargeNumber);
  EXPECT_EQ(top->double_value, strtod(digits63.c_str(), nullptr));
  // Inside a container the leftover digit is an error.
  EXPECT_TRUE(ParseExact("[" + digits63 + "]"));
  EXPECT_FALSE(ParseExact("[" + digits64 + "]"));
  EXPECT_FALSE(ParseExact("{\"a\":" + std::string(100000, '1') + "}"));
  // A long fraction that still fits the token keeps its value.
  NodePtr frac = ParseExact("[0." + std::string(60, '5') + "]");
  ASSERT_TRUE(frac);
  EXPECT_EQ(frac->child->int_value, 0);
  EXPECT_NEAR(frac->child->double_value, 0.5555, 1e-3);
}

TEST(JsonReaderTest, SizeBoundsTheInputAndZeroEndsIt) {
  // The bytes after `size` are never looked at.
  const char buffer[] = "[12]\"tail";
  NodePtr n = json::parse(buffer, 3);  // "[12"
  EXPECT_FALSE(n);
  n = json::parse(buffer + 1, 1);  // "1" of "12"
  ASSERT_TRUE(n);
  EXPECT_EQ(n->int_value, 1);
  n = json::parse(buffer + 4, 3);  // "\"ta" unterminated
  EXPECT_FALSE(n);
  // A zero byte ends the text as the end of the buffer does.
  const char with_zero[] = {'[', '1', ',', '\0', '2', ']'};
  EXPECT_FALSE(json::parse(with_zero, sizeof(with_zero)));
  const char zero_after_root[] = {'7', '\0', '[', '['};
  n = json::parse(zero_after_root, sizeof(zero_after_root));
  ASSERT_TRUE(n);
  EXPECT_EQ(n->int_value, 7);
  const char zero_in_string[] = {'"', 'a', '\0', '"'};
  EXPECT_FALSE(json::parse(zero_in_string, sizeof(zero_in_string)));
  // The zero-terminated form reads the same.
  n = json::parse("{\"LTE\":{\"maxUpSpeed\":20000}}");
  ASSERT_TRUE(n);
  EXPECT_FALSE(json::parse(static_cast<const char*>(nullptr)));
  EXPECT_FALSE(json::parse(nullptr, 10));
}

TEST(JsonReaderTest, EveryTruncationOfAConfigFails) {
  const std::string doc =
      "{\n  \"WIFI\": {\"maxUpSpeed\": 50000, \"maxDownSpeed\": 200000},\n"
      "  \"lte\": {\"maxUpSpeed\": 2.0e4, \"maxDownSpeed\": 100000, \"note\": "
      "\"\\u00e9\\uD83D\\uDE00\"},\n"
      "  \"5G\": {\"maxUpSpeed\": 3000000000, \"list\": [true, false, null, -1]}\n}\n";
  ASSERT_TRUE(ParseExact(doc));
  const size_t closing = doc.rfind('}');
  for (size_t n = 0; n <= closing; ++n) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(ParseExact(doc.substr(0, n)));
  }
}

TEST(JsonReaderTest, DeleteAcceptsNullAndSingleNodes) {
  json::Delete(nullptr);
  json::Delete(new Node);
}

}  // namespace
