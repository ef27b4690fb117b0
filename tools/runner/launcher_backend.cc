#include "tools/runner/launcher_backend.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/ts_clock.h"
#include "engine/records/result_records.h"
#include "launcher/launch_params.h"
#include "platform/platform.h"
#include "tools/runner/engine_backend.h"
#include "tools/runner/interrupt.h"
#include "tools/runner/library.h"
#include "tools/runner/pulse_config_scope.h"
#include "tools/runner/quiet_stderr.h"
#include "tools/runner/socket_census.h"

namespace runner {
namespace {

// The run the report callback feeds; the callback runs on the thread of the
// blocking start call, which is this one.
struct LauncherRun {
  TestResult* result = nullptr;
  ProgressLine* progress = nullptr;
  struct CensusThread* census = nullptr;
  // The pulse test's lines time only its pulse windows, and its upload
  // lines come on the server's own second, not per window. Its length is
  // timed from the start call instead (the engine process starts pulsing as
  // soon as it is connected); within half a second of `time` the test ran
  // its time, otherwise that wall time is shown.
  bool pulse = false;
  int64_t start_ms = 0;
};
LauncherRun g_launcher_run;

// The engine process reads the pulse test's rates from the configuration
// file in its storage directory. When there is none, this scope writes one
// for the rate the user asked for (or 100 Mbit/s) in both directions for the
// length of the run and removes it afterwards; the user's own file is left
// as it is. Main thread only.
class ChildPulseConfig {
 public:
  explicit ChildPulseConfig(int64_t bits_per_second)
      : path_(platform::StorageDir() + "config.json") {
    const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return;  // the user's own, or no storage directory
    const std::string text = PulseConfigText(bits_per_second);
    written_ = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    if (!written_) unlink(path_.c_str());
  }
  ~ChildPulseConfig() {
    if (written_) unlink(path_.c_str());
  }
  ChildPulseConfig(const ChildPulseConfig&) = delete;
  ChildPulseConfig& operator=(const ChildPulseConfig&) = delete;

  // Empty when the rates are the user's; otherwise a remark for the report.
  std::string Note() const {
    return written_ ? std::string() : "rates from " + path_ + ", not --bandwidth";
  }

 private:
  std::string path_;
  bool written_ = false;
};

// The census of the engine process's connections looks every 100 ms on a
// thread of its own (the start call blocks this one), from the first record
// to the final; it owns the census until it is joined.
struct CensusThread {
  explicit CensusThread(SocketCensus* c) : census(c), thread([this] { Run(); }) {}
  ~CensusThread() {
    done.store(true);
    thread.join();
  }
  void Run() {
    while (!done.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (!recording.load() || ended.load()) continue;
      if (census->started()) {
        census->Sample();
      } else {
        census->Start();
      }
    }
  }
  SocketCensus* census;
  std::atomic<bool> recording{false};  // a record came
  std::atomic<bool> ended{false};      // the final came
  std::atomic<bool> done{false};
  std::thread thread;
};

double Mbps(int64_t bits) { return static_cast<double>(bits) / 1e6; }

// `total_ms`: the record's measured time, which excludes the warm-up.
void AddSample(int64_t speed, int64_t average, int32_t total_ms) {
  Sample s;
  s.elapsedSec = static_cast<double>(total_ms) / 1000.0;
  if (g_launcher_run.pulse) {
    s.elapsedSec = static_cast<double>(getTimeMs() - g_launcher_run.start_ms) / 1000.0;
  }
  s.mbps = Mbps(speed);
  s.averageMbps = Mbps(average);
  g_launcher_run.result->samples.push_back(s);
  if (g_launcher_run.census != nullptr) g_launcher_run.census->recording.store(true);
  g_launcher_run.progress->Update(g_launcher_run.result->name, s.elapsedSec,
                                  g_launcher_run.result->plan.timeSec, s.mbps, s.averageMbps);
}

void SetFinal(int64_t average, int32_t duration_ms) {
  TestResult& r = *g_launcher_run.result;
  if (g_launcher_run.census != nullptr) g_launcher_run.census->ended.store(true);
  r.hasFinal = true;
  r.averageMbps = Mbps(average);
  r.durationSec = duration_ms / 1000.0;
  r.totalBytes = static_cast<int64_t>(static_cast<double>(average) / 8.0 * r.durationSec);
  if (g_launcher_run.pulse) {
    const double wall = static_cast<double>(getTimeMs() - g_launcher_run.start_ms) / 1000.0;
    const double length = static_cast<double>(r.plan.timeSec);
    r.durationSec = std::fabs(wall - length) <= 0.5 ? length : wall;
  }
}

int32_t OnReport(int32_t kind, const void* record, int32_t) {
  if (g_launcher_run.result == nullptr || record == nullptr) return 0;
  switch (kind) {
    case kResultDownloadProgress: {
      const auto* p = static_cast<const DownloadProgressReport*>(record);
      AddSample(p->intervalSpeed, p->averageSpeed, p->totalMs);
      break;
    }
    case kResultUploadProgress: {
      const auto* p = static_cast<const UploadProgressReport*>(record);
      AddSample(p->second.intervalSpeed, p->second.averageSpeed, p->second.totalMs);
      break;
    }
    case kResultDownloadFinal: {
      const auto* f = static_cast<const DownloadFinalReport*>(record);
      SetFinal(f->averageSpeed, f->durationMs);
      break;
    }
    case kResultUploadFinal: {
      const auto* f = static_cast<const UploadFinalReport*>(record);
      SetFinal(f->averageSpeed2, f->durationMs2);
      break;
    }
    default: break;
  }
  return 0;
}

void CopyText(char* out, size_t size, const std::string& text) {
  memset(out, 0, size);
  strncpy(out, text.c_str(), size - 1);
}

}  // namespace

TestResult RunThroughLauncher(const TestPlan& plan, const std::string& lib_dir,
                              ProgressLine* progress) {
  TestResult result;
  result.plan = plan;
  result.name = TestName(plan);
  std::string path = lib_dir + "/libmolbrast.so";
  Library library = LoadLibrary(path, &result.error);
  if (!library) return result;
  result.error = CheckBeforeTest(plan);
  if (!result.error.empty()) return result;
  // The engine process's connections, as the kernel counts them.
  std::unique_ptr<SocketCensus> census;
  if (plan.kind == Kind::kTcp || plan.kind == Kind::kMulti) {
    census.reset(new SocketCensus(
        plan.kind == Kind::kMulti ? plan.servers : std::vector<Endpoint>{plan.server},
        plan.direction == Direction::kUp));
  }
  std::unique_ptr<ChildPulseConfig> pulse_config;
  if (plan.kind == Kind::kPulse) {
    pulse_config.reset(new ChildPulseConfig(plan.bandwidth));
    result.note = pulse_config->Note();
  }
  std::unique_ptr<CensusThread> census_thread;
  if (census != nullptr) census_thread.reset(new CensusThread(census.get()));
  g_launcher_run =
      LauncherRun{&result, progress, census_thread.get(), plan.kind == Kind::kPulse, getTimeMs()};
  progress->Warmup(result.name, plan.timeSec);
  QuietStderr quiet;
  // An interrupt stops the engine process as the application's stop does.
  auto up302 = Bind<UP302Fn>(library, "UP302");
  StopOnInterrupt stop([up302] {
    if (up302 != nullptr) up302();
  });
  int32_t direction = plan.direction == Direction::kUp ? 1 : 0;
  std::string missing;
  if (plan.kind == Kind::kMulti) {
    auto up501 = Bind<UP501Fn>(library, "UP501");
    if (up501 == nullptr) {
      missing = "UP501";
    } else {
      MultiLaunchParams p;
      memset(&p, 0, sizeof(p));
      p.type = direction;
      p.count = static_cast<uint32_t>(plan.servers.size());
      for (size_t i = 0; i < plan.servers.size() && i < kMaxMultiServers; ++i) {
        p.servers[i].port = plan.servers[i].port;
        CopyText(p.servers[i].address, sizeof(p.servers[i].address), plan.servers[i].host);
      }
      p.time = plan.timeSec;
      p.nodataflowtimeout = plan.nodataSec;
      p.threadcount = plan.connections;
      p.tcpwinsize = plan.windowKiB;
      p.packetsize = plan.packetSize;
      up501(lib_dir.c_str(), &p, OnReport, 0);
    }
  } else if (plan.kind == Kind::kPulse) {
    auto up401 = Bind<UP401Fn>(library, "UP401");
    if (up401 == nullptr) {
      missing = "UP401";
    } else {
      PfmLaunchParams p;
      memset(&p, 0, sizeof(p));
      CopyText(p.server, sizeof(p.server), plan.server.host);
      p.port = plan.server.port;
      p.bandwidth = plan.bandwidth;
      p.time = plan.timeSec;
      p.nodataflowtimeout = plan.nodataSec;
      p.direction = direction;
      p.packetsize = plan.packetSize;
      p.tcpwinsize = plan.windowKiB;
      up401(lib_dir.c_str(), &p, OnReport, 0);
    }
  } else {
    auto up301 = Bind<UP301Fn>(library, "UP301");
    if (up301 == nullptr) {
      missing = "UP301";
    } else {
      TestOptions o = OptionsFor(plan, plan.server);
      up301(lib_dir.c_str(), &o, OnReport, 0);
    }
  }
  progress->Done();
  g_launcher_run = LauncherRun{};
  census_thread.reset();
  if (!missing.empty()) {
    result.error = path + " lacks " + missing;
  } else if (census != nullptr && census->counted()) {
    result.connectionsMeasured = census->MostMoving();
    if (plan.kind == Kind::kMulti) result.perServer = census->Figures();
  }
  return result;
}

}  // namespace runner
