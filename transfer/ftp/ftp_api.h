/* The FTP test library's fixed C interface (libtorsavel.so): parameter
 * records, callbacks, event codes and the seven exports. Usable from C and
 * C++; callers outside the system load the library by path and bind A01..C03
 * by name.
 *
 * Records are passed by value and copied; texts are zero-terminated within
 * their width (a text that fills its whole field is read up to the field's
 * end). Numbers are little-endian; every field sits at its natural
 * alignment, so the C layout is the wire layout. */
#ifndef VARNO_TRANSFER_FTP_FTP_API_H_
#define VARNO_TRANSFER_FTP_FTP_API_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define VARNO_FTP_STATIC_ASSERT static_assert
#else
#define VARNO_FTP_STATIC_ASSERT _Static_assert
#endif

/* The head of both parameter records, 420 bytes. */
typedef struct FtpTarget {
  char host[32];      /*   0: server host name or address */
  int32_t port;       /*  32: server port */
  char user[64];      /*  36: login name */
  char password[64];  /* 100: login password; never printed */
  char path[128];     /* 164: download: remote file ("/dir/file"); upload: remote
                              directory ("/dir/"); appended to the URL as is */
  char filename[128]; /* 292: upload: base name of the remote files */
} FtpTarget;

/* A02's record, 488 bytes. */
typedef struct FtpDownloadParams {
  FtpTarget target;    /*   0 */
  int32_t mode;        /* 420: 1 time-based (`duration`); else size-based (`timeout`) */
  int32_t threadcount; /* 424: parallel transfers */
  int32_t reserved1;   /* 428 */
  int32_t timeout;     /* 432: seconds from first data; size-based limit */
  int32_t duration;    /* 436: seconds from first data; time-based length */
  char interface[32];  /* 440: local interface; empty: any */
  int32_t reserved2;   /* 472 */
  int32_t sendwin;     /* 476: bytes, passed through as OPT_SENDWINSIZE */
  int32_t recvwin;     /* 480: bytes, passed through as OPT_RECVWINSIZE */
  int32_t bandwidth;   /* 484: kbit/s (1024 bits) for the whole test; <= 0: no cap */
} FtpDownloadParams;

/* B02's record, 752 bytes. */
typedef struct FtpUploadParams {
  FtpTarget target;    /*   0 */
  char localfile[256]; /* 420: file sent in mode 0 */
  int32_t mode;        /* 676: 0 local file, 1 pattern for `duration`, 2 `size` bytes of pattern */
  int64_t size;        /* 680: bytes per transfer in mode 2 */
  int32_t threadcount; /* 688 */
  int32_t reserved1;   /* 692 */
  int32_t timeout;     /* 696: seconds; limit in modes 0 and 2 */
  int32_t duration;    /* 700: seconds; length in mode 1 */
  char interface[32];  /* 704 */
  int32_t reserved2;   /* 736 */
  int32_t sendwin;     /* 740 */
  int32_t recvwin;     /* 744 */
  int32_t bandwidth;   /* 748 */
} FtpUploadParams;

VARNO_FTP_STATIC_ASSERT(sizeof(FtpTarget) == 420, "FtpTarget is 420 bytes");
VARNO_FTP_STATIC_ASSERT(offsetof(FtpTarget, host) == 0, "host");
VARNO_FTP_STATIC_ASSERT(offsetof(FtpTarget, port) == 32, "port");
VARNO_FTP_STATIC_ASSERT(offsetof(FtpTarget, user) == 36, "user");
VARNO_FTP_STATIC_ASSERT(offsetof(FtpTarget, password) == 100, "password");
VARNO_FTP_STATIC_ASSERT(offsetof(FtpTarget, path) == 164, "path");
VARNO_FTP_STATIC_ASSERT(offsetof(FtpTarget, filename) == 292, "filename");

VARNO_FTP_STATIC_ASSERT(sizeof(FtpDownloadParams) == 488, "FtpDownloadParams is 488 bytes");
VARNO_FTP_STATIC_ASSERT(offsetof(FtpDownloadParams, target) == 0, "target");
VARNO_FTP_STATIC_ASSERT(offsetof(FtpDownloadParams, mode) == 420, "mode");
VARNO_FTP_STATIC_ASSERT(offsetof(FtpDownloadParams, threadcount) == 424, "threadcount");
VARNO_FTP_STATIC_ASSERT(offsetof(FtpDownloadParams, reserved1) == 428, "reserved1");
VARNO_FTP_STATIC_ASSERT(offsetof(FtpDownloadParams, timeout) == 432, "timeout");
VARNO_FTP_STATIC_ASSERT(offsetof(FtpDownloadParams, duration) == 436, "duration");
VARNO_FTP_STATIC_ASSERT(offsetof(FtpDownloadParams, interface) == 440, "interface");
VARNO_FTP_STATIC_ASSERT(offsetof(FtpDownloadParams, reserved2) == 472, "reserved2");
VARNO_FTP_STATIC_ASSERT(offsetof(FtpDownloadParams, sendwin) == 476, "sendwin");
VARNO_FTP_STATIC_ASSERT(offsetof(FtpDownloadParams, recvwin) == 480, "recvwin");
VARNO_FTP_STATIC_ASSERT(offsetof(FtpDownloadParams, bandwidth) == 484, "bandwidth");

VARNO_FTP_STATIC_ASSERT(sizeof(FtpUploadParams) == 752, "FtpUploadParams is 752 bytes");
VARNO_FTP_STATIC_ASSERT(offsetof(FtpUploadParams, target) == 0, "target");
VARNO_FTP_STATIC_ASSERT(offsetof(FtpUploadParams, localfile) == 420, "localfile");
VARNO_FTP_STATIC_ASSERT(offsetof(FtpUploadParams, mode) == 676, "mode");
VARNO_FTP_STATIC_ASSERT(offsetof(FtpUploadParams, size) == 680, "size");
VARNO_FTP_STATIC_ASSERT(offsetof(FtpUploadParams, threadcount) == 688, "threadcount");
VARNO_FTP_STATIC_ASSERT(offsetof(FtpUploadParams, reserved1) == 692, "reserved1");
VARNO_FTP_STATIC_ASSERT(offsetof(FtpUploadParams, timeout) == 696, "timeout");
VARNO_FTP_STATIC_ASSERT(offsetof(FtpUploadParams, duration) == 700, "duration");
VARNO_FTP_STATIC_ASSERT(offsetof(FtpUploadParams, interface) == 704, "interface");
VARNO_FTP_STATIC_ASSERT(offsetof(FtpUploadParams, reserved2) == 736, "reserved2");
VARNO_FTP_STATIC_ASSERT(offsetof(FtpUploadParams, sendwin) == 740, "sendwin");
VARNO_FTP_STATIC_ASSERT(offsetof(FtpUploadParams, recvwin) == 744, "recvwin");
VARNO_FTP_STATIC_ASSERT(offsetof(FtpUploadParams, bandwidth) == 748, "bandwidth");

/* The library's own events; codes 0..5 are the transfer engine's FTP
 * notifications, forwarded unchanged. */
enum {
  FTP_EVENT_FIRST_DATA = 6,       /* no payload: first notice with a known size */
  FTP_EVENT_COMPLETE = 7,         /* no payload: all bytes moved, or `duration` reached */
  FTP_EVENT_UPLOAD_STOPPED = 8,   /* const int32_t* reason */
  FTP_EVENT_DOWNLOAD_STOPPED = 9, /* const int32_t* reason */
};

/* Stop reasons: 5 is the library's time limit; 6 from C02 stops without an
 * event; the caller's other reasons are passed through unchanged. */
enum {
  FTP_STOP_REASON_TIMEOUT = 5,
  FTP_STOP_REASON_SILENT = 6,
};

/* Events and forwarded notifications. The payload is valid only during the
 * call. Called on C01's thread, and on C02's thread for its stop event. The
 * result is not used. */
typedef int32_t (*FtpEventCallback)(void* user_data, int32_t code, void* payload);
/* Reports: bytes moved by all transfers together, the total size the transfer
 * engine last reported for a transfer, and milliseconds since the previous
 * report. Called on C01's thread and on the monitor thread, never two at a
 * time for one context. The result is ignored. */
typedef int32_t (*FtpReportCallback)(void* user_data, int64_t bytes, int64_t total_size,
                                     int32_t interval_ms);

typedef struct FtpTestContext FtpTestContext;

/* Create a download (A01) or upload (B01) context and start its monitor
 * thread. Null only when memory runs out. */
FtpTestContext* A01(void* user_data, FtpEventCallback on_event, FtpReportCallback on_report);
FtpTestContext* B01(void* user_data, FtpEventCallback on_event, FtpReportCallback on_report);
/* Configure: A02 for A01's contexts, B02 for B01's (others are ignored). */
void A02(FtpTestContext* context, FtpDownloadParams params);
void B02(FtpTestContext* context, FtpUploadParams params);
/* Run the test on the calling thread until it ends. Returns the transfer
 * engine's code of the last transfer that completed (0 success, 42 aborted
 * by the library's end conditions), 2 when none completed, 1 when waiting on
 * the transfers failed, -1 for a null context. */
int32_t C01(FtpTestContext* context);
/* Stop a running test from another thread. */
void C02(FtpTestContext* context, int32_t reason);
/* Destroy the context after C01 has returned (or without running it). */
void C03(FtpTestContext* context);

#ifdef __cplusplus
}
#endif

#endif /* VARNO_TRANSFER_FTP_FTP_API_H_ */
