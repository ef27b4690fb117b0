/*
 * Pins down the edges of the line parsers: what must match, what must give nullopt, and how line
 * endings are treated. The parsers keep no state, so the cases are independent and can be
 * reordered or extended freely.
 */
#include "transfer/common/protocol_lines.h"

#include <gtest/gtest.h>

#include <string>

namespace xfer {
namespace {

TEST(ProtocolLinesTest, HttpStatusLines) {
  EXPECT_EQ(HttpStatusCode("HTTP/1.1 302 Moved Temporarily\r\n"), 302);
  EXPECT_EQ(HttpStatusCode("HTTP/2 200\r\n"), 200);
  EXPECT_EQ(HttpStatusCode("HTTP/1.0 404\n"), 404);
  // The prefix must open the line; a status line quoted inside a header value does not count.
  EXPECT_EQ(HttpStatusCode("Location: HTTP/1.1 302\r\n"), std::nullopt);
  // Two digits, then four in the next case: only a code of exactly three is accepted.
  EXPECT_EQ(HttpStatusCode("HTTP/1.1 30\r\n"), std::nullopt);
  EXPECT_EQ(HttpStatusCode("HTTP/1.1 3021\r\n"), std::nullopt);
  EXPECT_EQ(HttpStatusCode("HTTP/1.1"), std::nullopt);
}

TEST(ProtocolLinesTest, HeaderValuesLoseTheNameAndSurroundingSpace) {
  EXPECT_EQ(HeaderValue("Location: /a\r\n", "Location"), "/a");
  EXPECT_EQ(HeaderValue("location:\t /a b \t\r\n", "Location"), "/a b");
  // An empty value is still a match, and differs from nullopt, which means another header.
  EXPECT_EQ(HeaderValue("Location:\r\n", "Location"), "");
  EXPECT_EQ(HeaderValue("Locations: /a\r\n", "Location"), std::nullopt);
  EXPECT_EQ(HeaderValue("Content-Location: /a\r\n", "Location"), std::nullopt);
  EXPECT_EQ(HeaderValue("Location", "Location"), std::nullopt);
}

TEST(ProtocolLinesTest, ContentLengths) {
  EXPECT_EQ(ParseContentLength("1000"), 1000);
  EXPECT_EQ(ParseContentLength("0"), 0);
  // The largest signed 64-bit value passes and the next one up is refused rather than wrapped.
  EXPECT_EQ(ParseContentLength("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(ParseContentLength("9223372036854775808"), std::nullopt);
  EXPECT_EQ(ParseContentLength("-1"), std::nullopt);
  EXPECT_EQ(ParseContentLength("12a"), std::nullopt);
  EXPECT_EQ(ParseContentLength(""), std::nullopt);
}

TEST(ProtocolLinesTest, LocationPayloadIsLengthPrefixed) {
  EXPECT_EQ(LocationPayload("/a"), (std::vector<uint8_t>{0x02, 0x00, 0x2F, 0x61}));
  std::string long_value(70000, 'x');
  std::vector<uint8_t> block = LocationPayload(long_value);
  // The length is kept in 16 bits: 70000 & 0xffff = 4464 bytes follow.
  ASSERT_EQ(block.size(), 2u + 4464u);
  EXPECT_EQ(block[0], 4464 & 0xff);
  EXPECT_EQ(block[1], 4464 >> 8);
  // 300 is 0x012C, so the low byte 0x2C comes first and 1 second; a length above 255 is needed to
  // show the byte order.
  std::vector<uint8_t> exact = LocationPayload(std::string(300, 'y'));
  EXPECT_EQ(exact[0], 300 & 0xff);
  EXPECT_EQ(exact[1], 1);
  EXPECT_EQ(exact.size(), 302u);
}

TEST(ProtocolLinesTest, FtpReplies) {
  EXPECT_EQ(FtpFinalReplyCode("230 Login successful.\r\n"), 230);
  EXPECT_EQ(FtpFinalReplyCode("331\r\n"), 331);
  EXPECT_EQ(FtpFinalReplyCode("230"), 230);
  EXPECT_EQ(FtpFinalReplyCode("230-Welcome\r\n"), std::nullopt);
  // The leading space puts a non-digit at position 0, so the 230 behind it is not taken for a
  // reply code.
  EXPECT_EQ(FtpFinalReplyCode(" 230 indented continuation\r\n"), std::nullopt);
  EXPECT_EQ(FtpCommandWord("RETR a.bin\r\n"), "RETR");
  EXPECT_EQ(FtpCommandWord("stor x\r\n"), "STOR");
  EXPECT_EQ(FtpCommandWord("PWD\r\n"), "PWD");
}

}  // namespace
}  // namespace xfer
