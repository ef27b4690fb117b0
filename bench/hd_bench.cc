// Drives one size-based HTTP test through libquillomab.so, loaded by path as
// the bridge loads it, and prints what the benchmark script compares:
//   hd_bench LIBRARY URL TRANSFERS SIZE_BYTES
//   -> "seconds=<first data to end event> cpu=<process CPU s during HD03>"
//   hd_bench LIBRARY URL TRANSFERS SIZE_BYTES BANDWIDTH_KBPS DURATION_S
//   -> a capped time-based test: "rate=<B/s>" for every report after the
//      first (bytes added over the report's own interval)
#include <dlfcn.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "transfer/http/http_api.h"

namespace {

using Clock = std::chrono::steady_clock;
std::atomic<int64_t> first_data_ns{0};
std::atomic<int64_t> end_ns{0};

int64_t NowNs() { return Clock::now().time_since_epoch().count(); }

int32_t OnEvent(void*, int32_t code, void*) {
  if (code == HTTP_EVENT_FIRST_DATA) first_data_ns = NowNs();
  if (code == HTTP_EVENT_END) end_ns = NowNs();
  return 0;
}

int64_t last_total = -1;
void OnQos(void*, int64_t total, int64_t, int32_t interval_ms, double) {
  // Reports come on the library's quality thread, one at a time.
  if (last_total >= 0 && interval_ms > 0) {
    std::printf("rate=%.0f\n", static_cast<double>(total - last_total) * 1000.0 / interval_ms);
  }
  last_total = total;
}

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 7) {
    std::fprintf(stderr, "usage: %s LIBRARY URL TRANSFERS SIZE_BYTES [BANDWIDTH_KBPS DURATION_S]\n",
                 argv[0]);
    return 2;
  }
  void* lib = dlopen(argv[1], RTLD_NOW);
  if (lib == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  auto hd01 = reinterpret_cast<HD01Function>(dlsym(lib, "HD01"));
  auto hd02 = reinterpret_cast<HD02Function>(dlsym(lib, "HD02"));
  auto hd03 = reinterpret_cast<HD03Function>(dlsym(lib, "HD03"));
  auto hd05 = reinterpret_cast<HD05Function>(dlsym(lib, "HD05"));
  HttpTestContext* context = hd01(nullptr, &OnEvent, &OnQos);
  HttpTestParams p{};
  std::strncpy(p.url, argv[2], sizeof(p.url) - 1);
  p.mode = 0;  // size-based: ends when the transfers together have the file's size
  p.mThreadNum = std::atoi(argv[3]);
  p.timeout = 600;
  p.connecttimeout = 10;
  const bool capped = argc == 7;
  if (capped) {
    p.mode = 1;
    p.bandwidth = std::atoi(argv[5]);
    p.duration = std::atoi(argv[6]);
  }
  hd02(context, p);
  const double cpu_before = CpuSeconds();
  const int32_t result = hd03(context);
  const double cpu = CpuSeconds() - cpu_before;
  hd05(context);
  if (capped) return end_ns != 0 ? 0 : 1;
  if (end_ns == 0) {
    std::fprintf(stderr, "no end event (result %d)\n", result);
    return 1;
  }
  std::printf("seconds=%.3f cpu=%.3f\n", (end_ns - first_data_ns) / 1e9, cpu);
  return 0;
}
