// UDPUP: upload throughput over UDP. The client sends EPacket_ClientData
// datagrams of `packetsize` bytes, numbered from 1, paced on an absolute
// schedule (datagram n is due n send intervals after the start), for `time`
// seconds, then EPacket_ClientUploadEnd carrying the sequence counter on
// the control connection. The server measures what arrives: its
// EPacket_ServerQos records go to the progress callback as they come, and
// its EPacket_ServerSummary ends the test with event 103.
//
// Threads: the engine calls the operations from its main thread. The sender
// thread is owned by the test: Finish (and the destructor) stops and joins
// it, then closes the control connection and the data socket, so nothing
// runs or stays open once the test object is gone. The control handler runs
// on the connection's receive thread; the flags are atomics.
#ifndef VARNO_ENGINE_KINDS_UDP_UPLOAD_H_
#define VARNO_ENGINE_KINDS_UDP_UPLOAD_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

#include "engine/base/tstc.h"
#include "engine/base/tsuc.h"
#include "engine/kinds/kind_base.h"
#include "engine/records/wire.h"

namespace kinds {

class UdpUploadTest : public engine::TestBase {
 public:
  UdpUploadTest() = default;
  ~UdpUploadTest() override;

  int InitConfig(engine::TestParams params) override;
  int DoTest() override;
  int Finish() override;

  // The control handler: 0 when the server packet was accepted or
  // ignored, -1 when rejected. Public for the tests of bad input.
  int HandleControl(const uint8_t* body, size_t length);

 private:
  static void OnControl(void* owner, ts::TSTCHandle connection, int event, const void* data,
                        int length);
  void SenderThread();
  void StopSender();

  engine::TestParams params_;
  bool initialised_ = false;
  int32_t packetsize_ = 0;
  std::unique_ptr<wire::ClientMessageBuilder> builder_;

  std::atomic<ts::TSTCHandle> control_{0};
  std::atomic<ts::TSUCHandle> udp_{0};
  std::atomic<bool> send_stop_{false};
  std::atomic<bool> finished_{false};  // the summary arrived
  std::thread sender_;                 // main thread only
};

}  // namespace kinds

#endif  // VARNO_ENGINE_KINDS_UDP_UPLOAD_H_
