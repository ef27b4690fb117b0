// varno-server against clients that mean harm, on loopback: a real server on
// 127.0.0.2, hostile clients on other 127.x addresses. What they must not
// get: memory that grows with what they send, the server to themselves (a
// new client is still served), the log to fill, the metrics endpoint to
// stall, the UDP port, or streams beyond the server's budget.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tools/server/testing/limited_server.h"

namespace {

using namespace varno_testing;

constexpr uint32_t kClientId = 5150;

engine::TestParams TcpDownload(int time_s) { return Params(1, 0, 0, time_s, 0, 0); }
engine::TestParams TcpUpload(int time_s) { return Params(1, 1, 0, time_s, 0, 0); }

bool WriteBytes(int fd, const std::vector<uint8_t>& bytes) {
  return WriteAll(fd, bytes.data(), bytes.size());
}

// A hello frame's length prefix announcing `length` bytes.
std::vector<uint8_t> Prefix(uint32_t length) {
  std::vector<uint8_t> p(wire::kFramePrefixSize);
  wire::PutFrameLength(p.data(), length);
  return p;
}

// Waits until `sample` of the server's metrics satisfies `ok` (up to 10 s).
template <typename Ok>
long long AwaitMetric(LimitedServer& server, const std::string& sample, Ok ok) {
  long long v = server.Metric(sample);
  for (int i = 0; i < 200 && !ok(v); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    v = server.Metric(sample);
  }
  return v;
}

// A frame longer than any hello is refused when its prefix arrives, not
// buffered up to its announced length; one that fits waits for the rest.
TEST(MemoryTest, HelloFramesAreReadUpToAHelloOnly) {
  struct Case {
    const char* name;
    uint32_t announced;
    bool refused;
  };
  const Case cases[] = {{"64 KiB frame", 65536, true},
                        {"just over the limit", 257, true},
                        {"a hello's length", wire::kHelloSize, false}};
  LimitedServer server({"--hello-timeout", "30"});
  ASSERT_GT(server.metricsPort, 0);
  Fds fds;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = fds.Add(Connect("127.0.0.1", kServer, server.port));
    ASSERT_TRUE(WriteBytes(fd, Prefix(c.announced)));
    ASSERT_TRUE(WriteBytes(fd, std::vector<uint8_t>(100, 0)));
    EXPECT_EQ(ClosedByPeer(fd, c.refused ? 5000 : 500), c.refused);
  }
  EXPECT_EQ(server.Metric("varno_refusals_total{reason=\"bad-hello\"}"), 2);
  EXPECT_EQ(server.Metric("varno_connections_waiting_hello"), 1);
  server.Finish();
}

// The stop message sent in the same write as the hello is the session's:
// the front loop leaves it in the socket.
TEST(MemoryTest, BytesBehindTheHelloReachTheSession) {
  LimitedServer server({});
  Fds fds;
  int fd = fds.Add(Connect("127.0.0.1", kServer, server.port));
  std::vector<uint8_t> body(wire::kHelloSize);
  wire::ClientPacketHeader h;
  h.clientId = kClientId;
  h.type = wire::EPacket_ClientHello;
  h.length = static_cast<uint32_t>(body.size());
  wire::EncodeClientHeader(h, body.data());
  TcpDownload(30).EncodeTo(body.data() + wire::kClientHeaderSize);
  std::vector<uint8_t> bytes = Frame(std::string(body.begin(), body.end()));
  std::vector<uint8_t> stop(wire::kClientHeaderSize);
  h.type = wire::EPacket_ClientStop;
  h.length = wire::kClientHeaderSize;
  wire::EncodeClientHeader(h, stop.data());
  std::vector<uint8_t> framed = Frame(std::string(stop.begin(), stop.end()));
  bytes.insert(bytes.end(), framed.begin(), framed.end());
  ASSERT_TRUE(WriteBytes(fd, bytes));
  EXPECT_TRUE(ClosedByPeer(fd, 10000));
  server.Finish();
  EXPECT_NE(server.process->errText().find("ended: client-stop"), std::string::npos)
      << server.process->errText();
}

// Uploads of nothing but empty 4-byte frames: the server's heap stays
// where it was (it grew by 48 bytes a frame, capacity kept).
TEST(MemoryTest, EmptyFramesCostNoMemory) {
  LimitedServer server({});
  ASSERT_GT(server.metricsPort, 0);
  const long long before = server.Metric("varno_memory_heap_bytes");
  ASSERT_GT(before, 0);
  Fds fds;
  const std::vector<uint8_t> empties(4 << 20, 0);  // a million empty frames
  std::vector<int> uploads;
  for (int i = 0; i < 4; ++i) {
    int fd = fds.Add(Connect("127.0.0.1", kServer, server.port));
    ASSERT_TRUE(SendHello(fd, kClientId + i, TcpUpload(30)));
    uploads.push_back(fd);
  }
  for (int round = 0; round < 4; ++round)
    for (int fd : uploads) ASSERT_TRUE(WriteBytes(fd, empties));
  const long long received = AwaitMetric(server, "varno_bytes_total{direction=\"received\"}",
                                         [](long long v) { return v >= 64ll << 20; });
  EXPECT_GE(received, 64ll << 20);
  const long long during = server.Metric("varno_memory_heap_bytes");
  EXPECT_LT(during - before, 4 << 20) << "heap " << before << " -> " << during;
  server.Finish();
}

}  // namespace
