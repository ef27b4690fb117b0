// The handle registries of TSTC and TSUC refuse every handle they did not
// give out or have taken back: 0, INT_MAX, negative and random numbers,
// destroyed objects, and live objects of the other kind. Each refused call
// returns -1 and leaves the live objects as they were.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "engine/base/tstc.h"
#include "engine/base/tsuc.h"

namespace {

void Ignore(void*, int, int, const void*, int) {}

ts::TSTCHandle NewTstc() {
  ts::TSTCConnectParams p;
  p.callback = &Ignore;
  strcpy(p.serverAddress, "127.0.0.1");
  p.port = 5000;  // never connected
  p.stopWait = 1;
  return ts::TSTCInit(&p);
}

ts::TSUCHandle NewTsuc() {
  ts::TSUCParams p;
  p.roles = ts::kTSUCSend;
  strcpy(p.serverAddress, "127.0.0.1");
  p.destinationPort = 5000;
  return ts::TSUCInit(&p);
}

// Every operation of each kind, -1 expected from all of them.
void ExpectTstcRefuses(int handle) {
  SCOPED_TRACE("TSTC handle " + std::to_string(handle));
  int64_t out = 0;
  ts::TSTCConnectParams p;
  EXPECT_EQ(ts::TSConnServer(handle, nullptr), -1);
  EXPECT_EQ(ts::TSConnServer(handle, &p), -1);
  EXPECT_EQ(ts::TSTCSetFirstMessage(handle, "x", 1), -1);
  EXPECT_EQ(ts::TSTCSend(handle, "x", 1), -1);
  EXPECT_EQ(ts::TSTCReconnect(handle, 1), -1);
  EXPECT_EQ(ts::TSTCReadTraffic(handle, &out), -1);
  EXPECT_EQ(ts::TSTCReadReceived(handle, &out), -1);
  EXPECT_EQ(ts::TSTCStop(handle), -1);
  EXPECT_EQ(ts::TSTCDestroy(handle), -1);
}

void ExpectTsucRefuses(int handle) {
  SCOPED_TRACE("TSUC handle " + std::to_string(handle));
  int64_t out = 0;
  EXPECT_EQ(ts::TSUCStart(handle), -1);
  EXPECT_EQ(ts::TSUCSend(handle, "x", 1), -1);
  EXPECT_EQ(ts::TSUCDiscardCount(handle, &out), -1);
  EXPECT_EQ(ts::TSUCStop(handle), -1);
  EXPECT_EQ(ts::TSUCDestroy(handle), -1);
}

TEST(HandleRegistryTest, RefusesEveryHandleItDidNotGiveOut) {
  const ts::TSTCHandle tcp = NewTstc();
  const ts::TSUCHandle udp = NewTsuc();
  ASSERT_NE(tcp, 0);
  ASSERT_NE(udp, 0);
  const ts::TSTCHandle tcp_freed = NewTstc();
  const ts::TSUCHandle udp_freed = NewTsuc();
  ASSERT_EQ(ts::TSTCDestroy(tcp_freed), 0);
  ASSERT_EQ(ts::TSUCDestroy(udp_freed), 0);

  std::vector<int> foreign = {0, -1, INT_MAX, INT_MIN, tcp_freed, udp_freed};
  std::mt19937 random(20261217);
  const std::set<int> live = {tcp, udp};
  while (foreign.size() < 6 + 20) {
    int h = static_cast<int>(random());
    if (live.count(h) == 0) foreign.push_back(h);
  }
  for (int h : foreign) {
    ExpectTstcRefuses(h);
    ExpectTsucRefuses(h);
  }
  ExpectTstcRefuses(udp);  // live, but of the other kind
  ExpectTsucRefuses(tcp);

  // The live objects are untouched.
  EXPECT_EQ(ts::TSTCSetFirstMessage(tcp, "x", 1), 0);
  EXPECT_EQ(ts::TSTCStop(tcp), 0);
  EXPECT_EQ(ts::TSTCDestroy(tcp), 0);
  EXPECT_EQ(ts::TSUCDestroy(udp), 0);
}

}  // namespace
