// TestParams: the one description of a test, handed from the drivers to the
// test and sent unchanged as the hello payload. On the wire it is 157 bytes,
// packed, little-endian; Encode/Decode write and read it byte by byte.
#ifndef VARNO_ENGINE_RECORDS_PARAMS_H_
#define VARNO_ENGINE_RECORDS_PARAMS_H_

#include <array>
#include <cstddef>
#include <cstdint>

#include "engine/records/options.h"

namespace engine {

constexpr size_t kTestParamsSize = 157;

// Byte offsets of the encoded record.
namespace tp {
constexpr size_t kPulse = 0;
constexpr size_t kServer = 1;  // 64 bytes
constexpr size_t kPort = 65;
constexpr size_t kPort2 = 69;
constexpr size_t kNoDataFlowTimeout = 73;
constexpr size_t kTime = 77;
constexpr size_t kTime2 = 81;
constexpr size_t kType = 85;
constexpr size_t kPacketSize = 89;
constexpr size_t kReserved93 = 93;
constexpr size_t kBufferSize = 97;
constexpr size_t kBufferSize2 = 101;
constexpr size_t kSendInterval = 105;
constexpr size_t kPacketsPerWindow = 109;
constexpr size_t kReportUnits = 113;
constexpr size_t kWindowUnits = 117;
constexpr size_t kRate = 121;
constexpr size_t kMode = 129;
constexpr size_t kProtocal = 133;
constexpr size_t kThreadCount = 137;
constexpr size_t kTcpWinSize = 141;
constexpr size_t kReserved145 = 145;
constexpr size_t kReserved149 = 149;  // 8 bytes
}  // namespace tp

struct TestParams {
  uint8_t pulse = 0;     // 1 for the pulse test
  char server[64] = {};  // dotted IPv4 text, NUL-terminated
  int32_t port = 0;
  int32_t port2 = 0;              // UDP tests: local receive port
  int32_t nodataflowtimeout = 0;  // seconds
  int32_t time = 0;               // seconds
  int32_t time2 = 0;              // seconds; the copy the tests read
  int32_t type = 0;               // 0 = download, 1 = upload
  int32_t packetsize = 0;         // bytes
  int32_t reserved93 = 0;
  int32_t buffersize = 0;        // bytes; tests default <= 0 to 1048576
  int32_t buffersize2 = 0;       // bytes; tests default <= 0 to 1048576
  int32_t sendInterval = 0;      // microseconds (UDP tests), 1 from the drivers
  int32_t packetsPerWindow = 0;  // pulse download packets per window, else 150
  int32_t reportUnits = 0;       // units of 10 ms (pulse test)
  int32_t windowUnits = 0;       // units of 10 ms (pulse test)
  int64_t rate = 0;              // bytes per second
  int32_t mode = 0;
  int32_t protocal = 0;  // 0 = UDP, 1 = TCP
  int32_t threadcount = 0;
  int32_t tcpwinsize = 0;  // bytes; tests default <= 0 to 2097152
  int32_t reserved145 = 0;
  uint8_t reserved149[8] = {};

  std::array<uint8_t, kTestParamsSize> Encode() const;
  void EncodeTo(uint8_t* out) const;
  // Reads a record from `length` bytes; false when fewer than 157 are given.
  static bool Decode(const uint8_t* data, size_t length, TestParams* out);
};

// Builds the record for one test from its options. `single_driver` marks the
// single-test driver, which alone sets the pulse flag (mode 3).
TestParams BuildTestParams(const TestOptions& options, bool single_driver);

}  // namespace engine

#endif  // VARNO_ENGINE_RECORDS_PARAMS_H_
