/*
 * Checks which textual addresses KeyOf treats as one host or one network, then walks a single
 * Admission with small limits through refusals and releases. The second test is one sequence: each
 * expected answer depends on the counts left by the calls before it.
 */
#include "tools/server/admission.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "tools/server/endpoint.h"

namespace {

server::PeerKey Key(const std::string& ip) {
  // The port is arbitrary, since KeyOf reads only the address.
  server::Endpoint e;
  EXPECT_TRUE(server::Endpoint::Parse(ip, 1, &e)) << ip;
  return server::KeyOf(e.addr);
}

// An IPv4 client is one host whether it reaches an IPv4 or a dual-stack
// socket; prefixes are /24 and /56.
TEST(AdmissionTest, AddressesAndPrefixes) {
  struct Case {
    const char* a;
    const char* b;
    bool sameAddress;
    bool samePrefix;
  };
  const Case cases[] = {
      {"192.0.2.1", "::ffff:192.0.2.1", true, true},
      {"192.0.2.1", "192.0.2.200", false, true},
      {"192.0.2.1", "192.0.3.1", false, false},
      {"2001:db8:0:ff::1", "2001:db8:0:1::2", false, true},  // one /56
      {"2001:db8:0:100::1", "2001:db8:0:ff::1", false, false},
      {"2001:db8::1", "2001:db8::1", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    EXPECT_EQ(Key(c.a).address == Key(c.b).address, c.sameAddress);
    EXPECT_EQ(Key(c.a).prefix == Key(c.b).prefix, c.samePrefix);
  }
}

TEST(AdmissionTest, LimitsCountUntilReleased) {
  server::Admission::Limits l;
  l.perAddress = 2;
  l.perPrefix = 3;
  l.tests = 1;
  l.connections = 3;
  server::Admission a(l);
  // x and y share the /56 2001:db8:0::, while z lies in another.
  const auto x = Key("2001:db8:0:1::1"), y = Key("2001:db8:0:2::1"), z = Key("2001:db8:1::1");
  EXPECT_EQ(a.Connect(x, 0), "");
  EXPECT_EQ(a.Connect(x, 0), "");
  EXPECT_EQ(a.Connect(x, 0), "max-per-ip");
  EXPECT_EQ(a.Connect(y, 0), "");
  // y holds one connection, but with the two of x the prefix is at 3.
  EXPECT_EQ(a.Connect(y, 0), "max-per-prefix");
  EXPECT_EQ(a.Connect(z, 0), "");
  // Two connections of one test, then another test.
  EXPECT_EQ(a.StartTest(x, 7), "");
  EXPECT_EQ(a.StartTest(x, 7), "");
  EXPECT_EQ(a.StartTest(y, 8), "max-sessions");
  EXPECT_EQ(a.tests(), 1);
  a.EndTest(x, 7);
  // The test ends with its second connection; after the first EndTest it would still fill the
  // limit of 1.
  a.EndTest(x, 7);
  EXPECT_EQ(a.StartTest(y, 8), "");
  a.Disconnect(x);
  // Releasing one x takes the prefix from 3 to 2, which leaves room for y.
  EXPECT_EQ(a.Connect(y, 0), "");
}

}  // namespace
