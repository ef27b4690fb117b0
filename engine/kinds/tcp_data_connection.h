// The data connections of the TCP tests (single and multi-server): how a
// TSTC is set up for them and how their hello is built.
#ifndef VARNO_ENGINE_KINDS_TCP_DATA_CONNECTION_H_
#define VARNO_ENGINE_KINDS_TCP_DATA_CONNECTION_H_

#include <array>
#include <cstdint>

#include "engine/base/tstc.h"
#include "engine/records/params.h"
#include "engine/records/wire.h"

namespace kinds {

// Limits 5/5/5 s, stop wait 2 s, buffer and clear size = buffersize (offset
// 97), socket buffers = tcpwinsize, framed sends, raw receives, quiet (the
// watchdog on, received data only counted), local address from "wlan0" or
// "rmnet_data0".
ts::TSTCConnectParams TcpDataConnectionParams(const engine::TestParams& params, void* owner,
                                              ts::TSTCCallback callback);

// The 189-byte EPacket_ClientHello carrying `params`.
std::array<uint8_t, wire::kHelloSize> BuildHello(const wire::ClientMessageBuilder& builder);

// Creates a data connection with the hello as its first message; 0 (and
// "TSTCInit failure\n") when it cannot be created. `largest_message` (body
// bytes) raises the framing buffer when buffersize would not hold it;
// `reserved` is the connection parameters' reserved byte.
ts::TSTCHandle OpenTcpDataConnection(const engine::TestParams& params, void* owner,
                                     ts::TSTCCallback callback,
                                     const wire::ClientMessageBuilder& builder,
                                     int32_t largest_message = 0, uint8_t reserved = 0);

}  // namespace kinds

#endif  // VARNO_ENGINE_KINDS_TCP_DATA_CONNECTION_H_
