#include "engine/kinds/tcp_data_connection.h"

#include <cstdio>
#include <string>

#include "engine/base/socket_util.h"
#include "logging/ts_print.h"

namespace kinds {

ts::TSTCConnectParams TcpDataConnectionParams(const engine::TestParams& params, void* owner,
                                              ts::TSTCCallback callback) {
  ts::TSTCConnectParams p;
  p.owner = owner;
  p.callback = callback;
  std::string local = ts::LocalAddressText();
  snprintf(p.localAddress, sizeof(p.localAddress), "%s", local.c_str());
  // A longer text is no IPv4 address; cut, it fails to connect.
  snprintf(p.serverAddress, sizeof(p.serverAddress), "%.*s",
           static_cast<int>(sizeof(p.serverAddress) - 1), params.server);
  p.port = params.port;
  p.connectLimit = 5;
  p.receiveLimit = 5;
  p.sendLimit = 5;
  p.stopWait = 2;
  p.bufferSize = params.buffersize;
  p.clearSize = params.buffersize;
  p.sendSocketBuffer = params.tcpwinsize;
  p.receiveSocketBuffer = params.tcpwinsize;
  p.sendFraming = ts::kTSTCFramed;
  p.receiveFraming = ts::kTSTCRaw;
  p.reservedFlag = params.reserved145 != 0 ? 1 : 0;
  p.quiet = 1;
  return p;
}

std::array<uint8_t, wire::kHelloSize> BuildHello(const wire::ClientMessageBuilder& builder) {
  // Zero-initialised, so any byte that Build leaves alone is sent as 0.
  std::array<uint8_t, wire::kHelloSize> hello{};
  builder.Build(0, wire::EPacket_ClientHello, hello.data());
  return hello;
}

ts::TSTCHandle OpenTcpDataConnection(const engine::TestParams& params, void* owner,
                                     ts::TSTCCallback callback,
                                     const wire::ClientMessageBuilder& builder,
                                     int32_t largest_message, uint8_t reserved) {
  ts::TSTCConnectParams p = TcpDataConnectionParams(params, owner, callback);
  p.reserved = reserved;
  // Each message needs 4 bytes more than its body: with buffersize 128000 and a largest message of
  // 128000, the buffer grows to 128004. The default of 0, or a size above kMaxFrameLength, leaves
  // it as configured, and clearSize keeps buffersize either way.
  if (largest_message > 0 && largest_message <= static_cast<int32_t>(wire::kMaxFrameLength) &&
      p.bufferSize < largest_message + 4) {
    p.bufferSize = largest_message + 4;
  }
  ts::TSTCHandle handle = ts::TSTCInit(&p);
  if (handle == 0) {
    TSPrint("TSTCInit failure\n");
    return 0;
  }
  auto hello = BuildHello(builder);
  ts::TSTCSetFirstMessage(handle, hello.data(), static_cast<int>(hello.size()));
  return handle;
}

}  // namespace kinds
