#include "tools/linkemu/tcp_delivery.h"

#include <gtest/gtest.h>

#include <vector>

namespace linkemu {
namespace {

PacketRecord Segment(int64_t departure, char fate, int clientPort, uint32_t seq, int payload,
                     uint32_t ack) {
  PacketRecord r;
  r.arrivalUs = departure;
  r.departureUs = fate == 'P' ? departure : -1;
  r.fate = fate;
  r.proto = 6;
  r.sport = 5000;
  r.dport = clientPort;
  r.seq = seq;
  r.payload = payload;
  r.ack = ack;
  return r;
}

// One flow whose second segment is dropped and passed again at 1.2 s: the
// third segment, through at 0.2 s, is delivered only with it. A second flow
// whose sequence numbers wrap around adds its own bytes.
TEST(TcpDeliveryTest, InOrderBytesWaitForTheResend) {
  const std::vector<PacketRecord> log = {
      Segment(0, 'P', 40000, 1000, 0, 501),  // SYN-ACK
      Segment(100000, 'P', 40000, 1001, 1000, 501),
      Segment(150000, 'Q', 40000, 2001, 1000, 501),
      Segment(200000, 'P', 40000, 3001, 1000, 501),
      Segment(1200000, 'P', 40000, 2001, 1000, 501),
      Segment(1300000, 'P', 40000, 2001, 1000, 501),  // a duplicate adds nothing
      Segment(10, 'P', 40001, 0xfffffff0u, 0, 1),
      Segment(500000, 'P', 40001, 0xfffffff1u, 100, 1),
      Segment(1000, 'P', 40000, 1000, 0, 501),  // another port's flow is not counted
  };
  const TcpDelivery d(log, 5000, TcpCount::kInOrder);
  struct {
    int64_t us, bytes;
  } cases[] = {{0, 0},         {99999, 0},      {100000, 1000},  {200000, 1000},
               {500000, 1100}, {1199999, 1100}, {1200000, 3100}, {5000000, 3100}};
  for (const auto& c : cases) EXPECT_EQ(d.At(c.us), c.bytes) << c.us;
}

TEST(TcpDeliveryTest, AcknowledgedBytesFollowTheHighestAck) {
  const std::vector<PacketRecord> log = {
      Segment(0, 'P', 40000, 9, 0, 1001),  // SYN-ACK: the client's ISN + 1
      Segment(100, 'P', 40000, 10, 0, 2449),
      Segment(200, 'P', 40000, 10, 0, 2449),  // a duplicate ack
      Segment(300, 'Q', 40000, 10, 0, 9000),  // dropped: never seen by the client
      Segment(400, 'P', 40000, 10, 0, 5345),
  };
  const TcpDelivery d(log, 5000, TcpCount::kAcknowledged);
  EXPECT_EQ(d.At(50), 0);
  EXPECT_EQ(d.At(100), 1448);
  EXPECT_EQ(d.At(399), 1448);
  EXPECT_EQ(d.At(400), 4344);
}

// The client's segments towards the server: the second is dropped, the
// third arrives first, the second's resend fills the hole, and a resend of
// what arrived already adds nothing; each byte counts when it first arrives.
TEST(TcpDeliveryTest, FirstArrivalsCountInOrderOrNot) {
  auto up = [](int64_t us, char fate, uint32_t seq, int payload) {
    PacketRecord r = Segment(us, fate, 5000, seq, payload, 1);
    r.sport = 40000;  // from the client's port to the server's
    return r;
  };
  const std::vector<PacketRecord> log = {
      up(0, 'P', 100, 0),  // SYN
      up(100, 'P', 101, 1000),  up(150, 'L', 1101, 1000), up(200, 'P', 2101, 1000),
      up(300, 'P', 1101, 1000), up(400, 'P', 2601, 1000),  // half again, half new
      up(500, 'P', 101, 1000),
  };
  const TcpDelivery d(log, 5000, TcpCount::kFirstArrival);
  struct {
    int64_t us, bytes;
  } cases[] = {{50, 0},     {100, 1000}, {199, 1000}, {200, 2000},
               {300, 3000}, {400, 3500}, {600, 3500}};
  for (const auto& c : cases) EXPECT_EQ(d.At(c.us), c.bytes) << c.us;
}

}  // namespace
}  // namespace linkemu
