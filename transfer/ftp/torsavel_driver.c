/* A command-line caller of libtorsavel.so, as an outside application would
 * use it: loads the library by path, binds A01..C03 by name, runs one test
 * and prints its events, reports and outcome. Used by the benchmark.
 *
 *   FTP_PASSWORD=secret torsavel_driver -l out/libtorsavel.so -d \
 *       -h 127.0.0.1 -p 2121 -U tester -P /big.bin -n 1
 *   FTP_PASSWORD=secret torsavel_driver -l out/libtorsavel.so -u \
 *       -h 127.0.0.1 -p 2121 -U tester -P /up/ -f x -m 2 -s 1048576
 *
 * The password comes from FTP_PASSWORD so that it stays off the process
 * list. Output lines:
 *   event <code> [reason]
 *   report bytes=<n> size=<n> ms=<n>
 *   result=<C01 result> bytes=<bytes moved> wall_ms=<C01 time> */
#include <dlfcn.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include "transfer/ftp/ftp_api.h"

typedef FtpTestContext* (*CreateFn)(void*, FtpEventCallback, FtpReportCallback);
typedef void (*DownloadConfigFn)(FtpTestContext*, FtpDownloadParams);
typedef void (*UploadConfigFn)(FtpTestContext*, FtpUploadParams);
typedef int32_t (*RunFn)(FtpTestContext*);
typedef void (*DestroyFn)(FtpTestContext*);

static int64_t g_bytes = 0; /* written by C01's and the monitor's reports, one at a time */
static int g_quiet = 0;

static int32_t OnEvent(void* user, int32_t code, void* payload) {
  (void)user;
  if (g_quiet && code < FTP_EVENT_FIRST_DATA) return 0;
  if (code == FTP_EVENT_UPLOAD_STOPPED || code == FTP_EVENT_DOWNLOAD_STOPPED) {
    printf("event %d %d\n", code, *(const int32_t*)payload);
  } else {
    printf("event %d\n", code);
  }
  return 0;
}

static int32_t OnReport(void* user, int64_t bytes, int64_t size, int32_t ms) {
  (void)user;
  g_bytes = bytes;
  if (!g_quiet) printf("report bytes=%" PRId64 " size=%" PRId64 " ms=%d\n", bytes, size, ms);
  return 0;
}

static int64_t WallMs(void) {
  struct timeval tv;
  gettimeofday(&tv, NULL);
  return (int64_t)tv.tv_sec * 1000 + tv.tv_usec / 1000;
}

static void Copy(char* field, size_t width, const char* text) {
  memset(field, 0, width);
  if (text != NULL) strncpy(field, text, width - 1);
}

static void Usage(void) {
  fprintf(stderr,
          "usage: torsavel_driver -l LIB (-d|-u) -h HOST -p PORT -U USER -P PATH\n"
          "       [-f FILENAME] [-m MODE] [-s SIZE] [-L LOCALFILE] [-n THREADS]\n"
          "       [-t TIMEOUT] [-T DURATION] [-b KBITS] [-q]   (password: $FTP_PASSWORD)\n");
}

int main(int argc, char** argv) {
  const char* lib = NULL;
  const char* host = "127.0.0.1";
  const char* user = "anonymous";
  const char* path = "/";
  const char* filename = "";
  const char* localfile = "";
  const char* password = getenv("FTP_PASSWORD");
  int upload = -1, port = 21, mode = 0, threads = 1, timeout = 60, duration = 10, bandwidth = 0;
  long long size = 0;
  int opt;
  while ((opt = getopt(argc, argv, "l:duh:p:U:P:f:m:s:L:n:t:T:b:q")) != -1) {
    switch (opt) {
      case 'l': lib = optarg; break;
      case 'd': upload = 0; break;
      case 'u': upload = 1; break;
      case 'h': host = optarg; break;
      case 'p': port = atoi(optarg); break;
      case 'U': user = optarg; break;
      case 'P': path = optarg; break;
      case 'f': filename = optarg; break;
      case 'm': mode = atoi(optarg); break;
      case 's': size = atoll(optarg); break;
      case 'L': localfile = optarg; break;
      case 'n': threads = atoi(optarg); break;
      case 't': timeout = atoi(optarg); break;
      case 'T': duration = atoi(optarg); break;
      case 'b': bandwidth = atoi(optarg); break;
      case 'q': g_quiet = 1; break;
      default: Usage(); return 2;
    }
  }
  if (lib == NULL || upload < 0) {
    Usage();
    return 2;
  }
  void* handle = dlopen(lib, RTLD_NOW | RTLD_LOCAL);
  if (handle == NULL) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 1;
  }
  CreateFn create = (CreateFn)dlsym(handle, upload ? "B01" : "A01");
  DownloadConfigFn configure_download = (DownloadConfigFn)dlsym(handle, "A02");
  UploadConfigFn configure_upload = (UploadConfigFn)dlsym(handle, "B02");
  RunFn run = (RunFn)dlsym(handle, "C01");
  DestroyFn destroy = (DestroyFn)dlsym(handle, "C03");
  if (!create || !configure_download || !configure_upload || !run || !destroy) {
    fprintf(stderr, "missing export in %s\n", lib);
    return 1;
  }

  FtpTarget target;
  memset(&target, 0, sizeof(target));
  Copy(target.host, sizeof(target.host), host);
  target.port = port;
  Copy(target.user, sizeof(target.user), user);
  Copy(target.password, sizeof(target.password), password);
  Copy(target.path, sizeof(target.path), path);
  Copy(target.filename, sizeof(target.filename), filename);

  FtpTestContext* context = create(NULL, OnEvent, OnReport);
  if (upload) {
    FtpUploadParams p;
    memset(&p, 0, sizeof(p));
    p.target = target;
    Copy(p.localfile, sizeof(p.localfile), localfile);
    p.mode = mode;
    p.size = size;
    p.threadcount = threads;
    p.timeout = timeout;
    p.duration = duration;
    p.bandwidth = bandwidth;
    configure_upload(context, p);
  } else {
    FtpDownloadParams p;
    memset(&p, 0, sizeof(p));
    p.target = target;
    p.mode = mode;
    p.threadcount = threads;
    p.timeout = timeout;
    p.duration = duration;
    p.bandwidth = bandwidth;
    configure_download(context, p);
  }
  const int64_t start = WallMs();
  const int32_t result = run(context);
  const int64_t wall = WallMs() - start;
  destroy(context);
  printf("result=%d bytes=%" PRId64 " wall_ms=%" PRId64 "\n", result, g_bytes, wall);
  dlclose(handle);
  return 0;
}
