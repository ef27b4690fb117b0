// The launcher's C interface: its parameter records, its report callback and
// its exported entry points. The engine test bridge loads the launcher at run
// time and binds the UP names with dlsym, so these declarations are the
// contract between the two libraries.
//
// Records are packed little-endian C structs (no padding): a 64-bit field
// directly follows the field before it. The static_asserts pin every offset.
#ifndef VARNO_LAUNCHER_LAUNCH_PARAMS_H_
#define VARNO_LAUNCHER_LAUNCH_PARAMS_H_

#include <cstddef>
#include <cstdint>

#include "engine/records/options.h"

extern "C" {

// Pulse test parameters (UP401), 76 bytes.
struct PfmLaunchParams {
  char server[32];            // -s, NUL-terminated address text
  int32_t port;               // -p
  int64_t bandwidth;          // -b
  int32_t time;               // -t, seconds
  int32_t nodataflowtimeout;  // -n, seconds
  int32_t direction;          // -d: 0 = download, 1 = upload
  int32_t packetsize;         // -l, bytes
  int32_t downsample;         // -D
  int32_t upsample;           // -U
  int32_t nettype;            // -T
  int32_t tcpwinsize;         // -w, KiB
} __attribute__((packed));

// One server of a multi-server test, 36 bytes.
struct MultiServerEntry {
  int32_t port;
  char address[32];  // NUL-terminated address text
} __attribute__((packed));

constexpr uint32_t kMaxMultiServers = 10;

// Multi-server TCP test parameters (UP501), 388 bytes.
struct MultiLaunchParams {
  int32_t type;    // -type: 0 = download, 1 = upload
  uint32_t count;  // valid entries of `servers`; values above 10 are treated as 10
  MultiServerEntry servers[kMaxMultiServers];
  int32_t time;               // -t
  int32_t nodataflowtimeout;  // -n
  int32_t threadcount;        // -P
  int32_t tcpwinsize;         // -w
  int32_t packetsize;         // -l
} __attribute__((packed));

// Receives every result record on the thread of the start call: `kind` is a
// ResultKind (engine/records/result_records.h), `record` points at the record of
// that kind and is valid only during the call, `user` is the start call's
// user value. Returning -1 asks for the test to end (only logged; the caller
// stops the engine with UP302).
typedef int32_t (*ReportCallback)(int32_t kind, const void* record, int32_t user);

// Start calls: run the engine `<dir>/libvarnokex.so` with the command line of
// the record and block until it has exited. Return 0 (also when the engine
// could not be started); -1 only for a null record.
typedef int32_t (*UP301Fn)(const char* dir, const TestOptions* options, ReportCallback report,
                           int32_t user);
typedef int32_t (*UP401Fn)(const char* dir, const PfmLaunchParams* params, ReportCallback report,
                           int32_t user);
typedef int32_t (*UP501Fn)(const char* dir, const MultiLaunchParams* params, ReportCallback report,
                           int32_t user);
// Stop: kills the engine that a blocked start call of this library started.
// Callable from any thread; returns 0.
typedef int32_t (*UP302Fn)();

}  // extern "C"

static_assert(sizeof(PfmLaunchParams) == 76, "PfmLaunchParams is 76 bytes");
static_assert(offsetof(PfmLaunchParams, port) == 32, "");
static_assert(offsetof(PfmLaunchParams, bandwidth) == 36, "");
static_assert(offsetof(PfmLaunchParams, time) == 44, "");
static_assert(offsetof(PfmLaunchParams, nodataflowtimeout) == 48, "");
static_assert(offsetof(PfmLaunchParams, direction) == 52, "");
static_assert(offsetof(PfmLaunchParams, packetsize) == 56, "");
static_assert(offsetof(PfmLaunchParams, downsample) == 60, "");
static_assert(offsetof(PfmLaunchParams, upsample) == 64, "");
static_assert(offsetof(PfmLaunchParams, nettype) == 68, "");
static_assert(offsetof(PfmLaunchParams, tcpwinsize) == 72, "");

static_assert(sizeof(MultiServerEntry) == 36, "MultiServerEntry is 36 bytes");
static_assert(offsetof(MultiServerEntry, address) == 4, "");

static_assert(sizeof(MultiLaunchParams) == 388, "MultiLaunchParams is 388 bytes");
static_assert(offsetof(MultiLaunchParams, count) == 4, "");
static_assert(offsetof(MultiLaunchParams, servers) == 8, "");
static_assert(offsetof(MultiLaunchParams, time) == 368, "");
static_assert(offsetof(MultiLaunchParams, nodataflowtimeout) == 372, "");
static_assert(offsetof(MultiLaunchParams, threadcount) == 376, "");
static_assert(offsetof(MultiLaunchParams, tcpwinsize) == 380, "");
static_assert(offsetof(MultiLaunchParams, packetsize) == 384, "");

#endif  // VARNO_LAUNCHER_LAUNCH_PARAMS_H_
