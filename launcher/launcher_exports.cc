// The launcher's exported C interface: a thin edge over launcher::. No
// exception leaves these functions.
//
// Thread contract: UP301, UP401 and UP501 block the calling thread for the
// whole engine run and call the report callback on it; UP302 may be called
// from any other thread meanwhile.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "engine/records/options.h"
#include "launcher/command_line.h"
#include "launcher/engine_process.h"
#include "launcher/launch_params.h"
#include "launcher/launcher_api.h"
#include "launcher/report_parser.h"
#include "logging/ts_print.h"
#include "platform/export.h"

namespace {

constexpr char kTstp[] = "tstp";

// Runs the engine with `words`, logging every piece of its output and
// parsing the pieces that contain "tstp". Returns 1 after the output ended,
// 0 when the engine could not be started.
int RunWords(const std::vector<std::string>& words) {
  bool started = launcher::RunEngine(words, [](const char* piece, size_t length) {
    TSPrint("read: %s", piece);
    if (strstr(piece, kTstp) != nullptr) {
      launcher::ParseReport(piece, static_cast<int>(length));
    }
  });
  return started ? 1 : 0;
}

// The common start sequence after the parameter log line.
int32_t Launch(const char* finish_line, const char* command_format,
               const launcher::CommandLine& command, ReportCallback report, int32_t user) {
  launcher::SetReportTarget(report, user);
  TSPrint(command_format, command.text.c_str());
  RunWords(command.words);
  TSPrint("%s", finish_line);
  return 0;
}

// Runs `body` with the start log line first; anything it throws is logged
// as "<name> Exception" and gives 0, so nothing crosses the C interface.
template <typename Body>
int32_t Guarded(const char* name, Body body) {
  try {
    TSPrint("fun:%s, compile info: %s %s", name, __DATE__, __TIME__);
    return body();
  } catch (const std::exception& e) {
    TSPrint("%s Exception: %s\n", name, e.what());
  } catch (...) {
    TSPrint("%s Exception\n", name);
  }
  return 0;
}

}  // namespace

extern "C" {

int32_t UP301(const char* dir, const TestOptions* o, ReportCallback report, int32_t user) {
  return Guarded("UP301", [&]() -> int32_t {
    if (o == nullptr) return -1;
    TSPrint(
        "mode:%d, protocal:%d, time:%d, nodataflowtimeout:%d, packetsize:%d, bandwidth:%lld, "
        "threadcount:%d\n, tcpwinsize:%d\n",
        o->mode, o->protocal, o->time, o->nodataflowtimeout, o->packetsize,
        static_cast<long long>(o->bandwidth), o->threadcount, o->tcpwinsize);
    return Launch("main2 finish\n", "start main, params:%s\n", launcher::SingleCommand(dir, *o),
                  report, user);
  });
}

int32_t UP401(const char* dir, const PfmLaunchParams* p, ReportCallback report, int32_t user) {
  return Guarded("UP401", [&]() -> int32_t {
    if (p == nullptr) return -1;
    TSPrint(
        "PFM time:%d, nodataflowtimeout:%d, packetsize:%d, bandwidth:%lld, tcpwinsize:%d, "
        "direction:%d\n, downsample:%d, upsample:%d\n",
        p->time, p->nodataflowtimeout, p->packetsize, static_cast<long long>(p->bandwidth),
        p->tcpwinsize, p->direction, p->downsample, p->upsample);
    return Launch("main finish\n", "start main, params:\n%s\n", launcher::PulseCommand(dir, *p),
                  report, user);
  });
}

int32_t UP501(const char* dir, const MultiLaunchParams* p, ReportCallback report, int32_t user) {
  return Guarded("UP501", [&]() -> int32_t {
    if (p == nullptr) return -1;
    return Launch("main finish\n", "start main, params:%s\n", launcher::MultiCommand(dir, *p),
                  report, user);
  });
}

// SIGKILL to the process id of the engine that a start call of this library
// started (never by name, which could hit other processes that share the
// file name). Its output then ends and the start call returns.
int32_t UP302() {
  try {
    TSPrint("EUdpStopType_UserStop\n");
    TSPrint("UP302\n");
    stopExe();
    TSPrint("UP302 end\n");
  } catch (...) {
    stopExe();  // the kill itself cannot throw; only a log line could
  }
  return 0;
}

int32_t execmd(const char* const* words) {
  if (words == nullptr || words[0] == nullptr) return 0;
  try {
    std::vector<std::string> list;
    for (const char* const* w = words; *w != nullptr; ++w) list.emplace_back(*w);
    return RunWords(list);
  } catch (...) {
    TSPrint("execmd Exception\n");
  }
  return 0;
}

int32_t stopExe() {
  launcher::KillEngine();
  return 1;
}

int32_t parseReport(const char* line, int32_t length) {
  try {
    return launcher::ParseReport(line, length);
  } catch (...) {
    return 0;
  }
}

}  // extern "C"
