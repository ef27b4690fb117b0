// The engine's options record: what one test is asked to do, as the
// command line (either form) and the launcher give it.
//
// TestOptions is a fixed 156-byte little-endian layout shared with the
// launcher and the engine test bridge, which build it byte for byte; the
// static_asserts below pin every offset.
#ifndef VARNO_ENGINE_RECORDS_OPTIONS_H_
#define VARNO_ENGINE_RECORDS_OPTIONS_H_

#include <cstddef>
#include <cstdint>

extern "C" {

struct TestOptions {
  uint8_t reserved0[36];
  char server[32];  // dotted IPv4 text, NUL-terminated (<= 31 chars)
  int32_t port;
  int32_t protocal;   // 0 = UDP, 1 = TCP
  int64_t bandwidth;  // bits per second
  int32_t type;       // 0 = download, 1 = upload
  int32_t time;       // seconds
  int32_t reserved92;
  int32_t tcpwinsize;  // KiB
  int32_t reserved100;
  int32_t packetsize;  // bytes, used when protocal != 1
  uint8_t reserved108[24];
  int32_t nodataflowtimeout;  // seconds
  int32_t mode;               // 3 = pulse test
  int32_t threadcount;
  int32_t buffersize;     // only logged
  int32_t reserved148;    // bandwidth / 1000 from the bridge; unread
  int32_t tcppacketsize;  // bytes, used when protocal == 1
} __attribute__((packed));

}  // extern "C"

static_assert(sizeof(TestOptions) == 156, "TestOptions is 156 bytes");
static_assert(offsetof(TestOptions, server) == 36, "server");
static_assert(offsetof(TestOptions, port) == 68, "port");
static_assert(offsetof(TestOptions, protocal) == 72, "protocal");
static_assert(offsetof(TestOptions, bandwidth) == 76, "bandwidth");
static_assert(offsetof(TestOptions, type) == 84, "type");
static_assert(offsetof(TestOptions, time) == 88, "time");
static_assert(offsetof(TestOptions, tcpwinsize) == 96, "tcpwinsize");
static_assert(offsetof(TestOptions, packetsize) == 104, "packetsize");
static_assert(offsetof(TestOptions, nodataflowtimeout) == 132, "nodataflowtimeout");
static_assert(offsetof(TestOptions, mode) == 136, "mode");
static_assert(offsetof(TestOptions, threadcount) == 140, "threadcount");
static_assert(offsetof(TestOptions, buffersize) == 144, "buffersize");
static_assert(offsetof(TestOptions, reserved148) == 148, "reserved148");
static_assert(offsetof(TestOptions, tcppacketsize) == 152, "tcppacketsize");

namespace engine {

// Engine-wide values that only the single form sets.
struct EngineExtras {
  int32_t nettype = 0;  // -T: network type index for the maximum-speed file
  int32_t valueD = 0;   // -D: stored, read by no test
  int32_t valueU = 0;   // -U: stored, read by no test
};

constexpr int kMaxMultiEntries = 10;

struct MultiOptions {
  int type = 0;   // -type: 0 = download, 1 = upload
  int count = 0;  // last selected index + 1; 0 when the parse failed
  TestOptions entries[kMaxMultiEntries];
};

}  // namespace engine

#endif  // VARNO_ENGINE_RECORDS_OPTIONS_H_
