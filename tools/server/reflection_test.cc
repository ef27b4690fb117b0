// varno-server sends and takes UDP only for the address of a session's own
// control connection. On loopback every 127.0.0.x is local, so a test plays
// the client (127.0.0.1) and a third party (127.0.0.3) whose datagrams carry
// the session's client id, against a real server on 127.0.0.2.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/records/qos_record.h"
#include "engine/testing/e2e_support.h"
#include "tools/server/testing/session_client.h"

namespace {

using namespace varno_testing;

constexpr const char* kServer = "127.0.0.2";
constexpr const char* kClient = "127.0.0.1";
constexpr const char* kThirdParty = "127.0.0.3";
constexpr uint32_t kClientId = 424242;

// Download kinds: a response from the third party names no destination;
// the stream goes to the control connection's address only.
TEST(ReflectionTest, DownloadStreamsGoOnlyToTheControlConnectionsAddress) {
  struct Case {
    const char* name;
    int pulse;
  };
  for (const Case& c : {Case{"udp-download", 0}, Case{"pulse-download", 1}}) {
    SCOPED_TRACE(c.name);
    varno_testing::ServerProcess server(SERVER_PATH, kServer);
    ASSERT_GT(server.port, 0);
    Fds fds;
    int control = fds.Add(Connect(kClient, kServer, server.port));
    int mine = fds.Add(UdpSocket(kClient));
    int theirs = fds.Add(UdpSocket(kThirdParty));
    ASSERT_GE(control, 0);
    ASSERT_GE(mine, 0);
    ASSERT_GE(theirs, 0);
    ASSERT_TRUE(SendHello(control, kClientId, Params(0, 0, c.pulse, 2, 1000, 250000)));
    const sockaddr_in to = Address(kServer, server.port);
    for (int i = 1; i <= 20; ++i)
      SendDatagram(theirs, to, kClientId, wire::EPacket_ClientResponse, i, 72);
    // Nothing starts for the third party's responses.
    wire::ServerPacketHeader h;
    std::vector<uint8_t> payload;
    EXPECT_FALSE(ReadServerPacket(control, &h, &payload, 500));
    EXPECT_EQ(CountDatagrams(theirs, 100), 0);
    // The client's own response starts the stream, to the client only, while
    // the third party keeps sending responses.
    SendDatagram(mine, to, kClientId, wire::EPacket_ClientResponse, 1, 72);
    ASSERT_TRUE(ReadServerPacket(control, &h, &payload, 5000));
    EXPECT_EQ(h.command, static_cast<uint32_t>(wire::EPacket_ServerStart));
    for (int i = 21; i <= 40; ++i)
      SendDatagram(theirs, to, kClientId, wire::EPacket_ClientResponse, i, 72);
    EXPECT_GT(CountDatagrams(mine, 1200), 20);
    EXPECT_EQ(CountDatagrams(theirs, 100), 0);
    close(control);
    fds.fds[0] = -1;
    server.Finish();
    const std::string log = server.process->errText();
    EXPECT_NE(log.find("responses=1 "), std::string::npos) << log;
  }
}

// Upload kinds: the third party's data under the session's client id is not
// counted.
TEST(ReflectionTest, UploadCountsOnlyTheControlConnectionsAddress) {
  varno_testing::ServerProcess server(SERVER_PATH, kServer);
  ASSERT_GT(server.port, 0);
  Fds fds;
  int control = fds.Add(Connect(kClient, kServer, server.port));
  int mine = fds.Add(UdpSocket(kClient));
  int theirs = fds.Add(UdpSocket(kThirdParty));
  ASSERT_GE(control, 0);
  ASSERT_TRUE(SendHello(control, kClientId, Params(0, 1, 0, 2, 1000, 125000)));
  // The hello registers the session; the first QoS record says so.
  wire::ServerPacketHeader h;
  std::vector<uint8_t> payload;
  ASSERT_TRUE(ReadServerPacket(control, &h, &payload, 5000));
  const sockaddr_in to = Address(kServer, server.port);
  for (uint32_t i = 1; i <= 10; ++i)
    SendDatagram(mine, to, kClientId, wire::EPacket_ClientData, i, 1000);
  for (uint32_t i = 11; i <= 500; ++i)
    SendDatagram(theirs, to, kClientId, wire::EPacket_ClientData, i, 1000);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(SendControl(control, kClientId, wire::EPacket_ClientUploadEnd, 10));
  wire::QosRecord summary;
  bool found = false;
  while (!found && ReadServerPacket(control, &h, &payload, 5000)) {
    found = h.command == wire::EPacket_ServerSummary;
    if (found) wire::DecodeQosRecord(payload.data(), payload.size(), &summary);
  }
  ASSERT_TRUE(found);
  EXPECT_EQ(summary.total.bytes, 10000u);
  EXPECT_EQ(summary.total.packets, 10u);
  EXPECT_EQ(summary.total.lost, 0u);
  server.Finish();
}

}  // namespace
