// The HTTP test library's fixed C interface: the parameter record of HD02,
// the two callback types and the library's own event codes. Shared with the
// HTTP test bridge, which loads the library at run time and binds HD01..HD06.
#ifndef VARNO_TRANSFER_HTTP_HTTP_API_H_
#define VARNO_TRANSFER_HTTP_HTTP_API_H_

#include <cstddef>
#include <cstdint>

extern "C" {

// Parameter record of HD02, passed by value. 324 bytes, little-endian; texts
// are zero-terminated within their width.
struct HttpTestParams {
  char url[256];           // HTTP or HTTPS URL to download
  int32_t mode;            // 1: time-based; anything else: size-based
  int32_t mThreadNum;      // parallel transfers
  int32_t reserved;        // not used; keeps the layout the bridge fills
  int32_t timeout;         // s: limit of a size-based test, from the first data
  int32_t duration;        // s: length of a time-based test, from the first data
  char bind_ip[32];        // local interface name or address; empty: any
  int32_t connecttimeout;  // s: wait for the first data before giving up
  int32_t sendwin;         // bytes, transfer option 244; 0 means 1024000
  int32_t recvwin;         // bytes, transfer option 245; 0 means 1024000
  int32_t bandwidth;       // kbit/s cap for the whole test; 0 or less: none
};

static_assert(sizeof(HttpTestParams) == 324, "HttpTestParams is 324 bytes");
static_assert(offsetof(HttpTestParams, url) == 0, "url");
static_assert(offsetof(HttpTestParams, mode) == 256, "mode");
static_assert(offsetof(HttpTestParams, mThreadNum) == 260, "mThreadNum");
static_assert(offsetof(HttpTestParams, reserved) == 264, "reserved");
static_assert(offsetof(HttpTestParams, timeout) == 268, "timeout");
static_assert(offsetof(HttpTestParams, duration) == 272, "duration");
static_assert(offsetof(HttpTestParams, bind_ip) == 276, "bind_ip");
static_assert(offsetof(HttpTestParams, connecttimeout) == 308, "connecttimeout");
static_assert(offsetof(HttpTestParams, sendwin) == 312, "sendwin");
static_assert(offsetof(HttpTestParams, recvwin) == 316, "recvwin");
static_assert(offsetof(HttpTestParams, bandwidth) == 320, "bandwidth");

// Opaque test context made by HD01 and released by HD05.
struct HttpTestContext;

// (user data of HD01, event code, payload valid only during the call). The
// result is never used. Called from the HD03 thread (transfer notifications),
// the quality thread (events 23, 24, 25 with reason 5) and HD04's caller.
typedef int32_t (*HttpEventCallback)(void* user_data, int32_t code, void* payload);

// (user data, total bytes received by all transfers, largest announced
// download size, ms since the previous report, trimmed-mean speed in Mbit/s).
// Called on the quality thread about once a second.
typedef void (*HttpQosCallback)(void* user_data, int64_t total, int64_t size, int32_t interval_ms,
                                double average_mbps);

// The exported entry points, for callers that bind them by name.
typedef HttpTestContext* (*HD01Function)(void* user_data, HttpEventCallback on_event,
                                         HttpQosCallback on_qos);
typedef void (*HD02Function)(HttpTestContext* context, HttpTestParams params);
typedef int32_t (*HD03Function)(HttpTestContext* context);
typedef void (*HD04Function)(HttpTestContext* context, int32_t reason);
typedef void (*HD05Function)(HttpTestContext* context);
typedef const char* (*HD06Function)(HttpTestContext* context);

}  // extern "C"

// The library's own events (the transfer engine's notifications keep their
// codes, see transfer/common/xfer_options.h).
enum : int32_t {
  HTTP_EVENT_FIRST_DATA = 23,  // no payload
  HTTP_EVENT_END = 24,         // no payload: duration reached or announced size received
  HTTP_EVENT_STOPPED = 25,     // const int32_t* reason
};

// Reason of event 25 when a size-based test reaches its time limit. HD04
// passes its caller's reason; 6 stops without an event.
enum : int32_t { HTTP_STOP_REASON_TIMEOUT = 5, HTTP_STOP_REASON_SILENT = 6 };

#endif  // VARNO_TRANSFER_HTTP_HTTP_API_H_
