// The UDP tests against a scripted server on loopback that misbehaves on
// the control connection: half a frame and then silence, or frames of
// garbage (wrong ids, short records, records of absurd figures, an empty
// frame, a length prefix of 0xffffffff, which is a frame without a body, and
// then bytes that read as a length beyond the limit). The engine must end
// within its time bound, exit 0, print no final line and not crash.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/coding.h"
#include "engine/testing/e2e_support.h"
#include "engine/testing/loopback_peer.h"

namespace {

using varno_testing::LoopbackListener;
using varno_testing::UdpSink;

constexpr int kDownload = 0;
constexpr int kUpload = 1;

// A server packet: the 40-byte header with `id` and `command`, then
// `payload`.
std::string Packet(uint32_t id, uint32_t command, const std::string& payload = "") {
  std::string p(40, '\0');
  coding::PutU32(reinterpret_cast<uint8_t*>(&p[0]), id);
  coding::PutU32(reinterpret_cast<uint8_t*>(&p[32]), command);
  return p + payload;
}

void Send(int fd, const std::string& body) {
  auto frame = varno_testing::Frame(body);
  varno_testing::WriteAll(fd, frame.data(), frame.size());
}

// What the scripted server does once it has read the hello (whose first
// four bytes are the test's client id).
using Script = void (*)(int fd, uint32_t client_id);

void HalfFrame(int fd, uint32_t client_id) {
  std::string qos = Packet(client_id, 8, std::string(72, '\x01'));
  uint8_t prefix[4];
  coding::PutU32BE(prefix, static_cast<uint32_t>(qos.size()));
  varno_testing::WriteAll(fd, prefix, 4);
  varno_testing::WriteAll(fd, qos.data(), 20);  // and nothing more
}

void Garbage(int fd, uint32_t client_id) {
  std::mt19937 random(7);
  for (int i = 0; i < 50; ++i) {  // random bytes, mostly of a wrong id
    std::string body(random() % 300, '\0');
    for (char& c : body) c = static_cast<char>(random());
    Send(fd, body);
  }
  Send(fd, "");                                               // empty frame
  Send(fd, Packet(client_id + 1, 10, std::string(72, 'x')));  // id off by one
  Send(fd, Packet(client_id, 10, std::string(10, 'x')));      // summary cut short
  Send(fd, Packet(client_id, 8));                             // record missing
  Send(fd, Packet(client_id, 77));                            // unknown command
  std::string absurd(72, '\xff');  // every field at its limit, durations -1
  absurd[0] = 1;
  Send(fd, Packet(client_id, 8, absurd));
  Send(fd, Packet(client_id, 8, std::string(72, '\0')));  // durations 0
  // A negative length (no body), then "junk" read as a length of
  // 1786080875, which drops the connection.
  uint8_t huge[8] = {0xff, 0xff, 0xff, 0xff, 'j', 'u', 'n', 'k'};
  varno_testing::WriteAll(fd, huge, sizeof(huge));
}

// Runs one UDP test against a peer that plays `script`, and checks its end.
void RunAgainst(int direction, Script script, const std::vector<std::string>& logged) {
  LoopbackListener peer;
  UdpSink sink(peer.port());
  ASSERT_TRUE(sink.bound());
  std::atomic<bool> done{false};
  std::thread server([&] {
    int fd = peer.Accept(10000);
    if (fd < 0) return;
    std::vector<uint8_t> hello;
    if (varno_testing::ReadFrame(fd, &hello, 5000) && hello.size() >= 4) {
      script(fd, coding::GetU32(hello.data()));
    }
    // Hold the connection (reading what comes) until the engine is gone.
    while (!done.load()) {
      std::vector<uint8_t> ignored;
      if (!varno_testing::ReadFrame(fd, &ignored, 100) && !done.load()) {
        char byte;
        if (recv(fd, &byte, 1, MSG_DONTWAIT) == 0) break;
      }
    }
    close(fd);
  });
  const int time = 3, nodata = 2;
  varno_testing::ChildProcess engine(varno_testing::UdpEngineArgs(
      ENGINE_PATH, "127.0.0.1", peer.port(), direction, time, nodata, 1000, 1000000));
  varno_testing::ExpectCleanEnd(engine, time, nodata);
  done = true;
  server.join();
  for (const varno_testing::ResultLine& r : varno_testing::ResultLines(engine.lines())) {
    EXPECT_TRUE(r.kind == 1 || r.kind == 3) << "final line from a broken server: " << r.kind;
  }
  for (const std::string& text : logged) {
    EXPECT_NE(engine.errText().find(text), std::string::npos) << text;
  }
}

// Both directions at once, each against its own peer.
void RunBoth(Script script, const std::vector<std::string>& logged) {
  std::thread upload([&] { RunAgainst(kUpload, script, logged); });
  RunAgainst(kDownload, script, logged);
  upload.join();
}

TEST(ControlPeerFault, HalfAFrameThenSilence) { RunBoth(&HalfFrame, {}); }

TEST(ControlPeerFault, GarbageFrames) {
  RunBoth(&Garbage,
          {"serverData.messageID: ", "frame length 1786080875 not read, connection dropped"});
}

}  // namespace
