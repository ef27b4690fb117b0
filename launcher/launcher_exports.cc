// The launcher's exported C interface: a thin edge over launcher::. Every
// function runs through platform::AbiGuard, so no exception leaves it.
//
// Thread contract: UP301, UP401 and UP501 block the calling thread for the
// whole engine run and call the report callback on it; UP302 may be called
// from any other thread meanwhile.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/records/options.h"
#include "launcher/command_line.h"
#include "launcher/engine_process.h"
#include "launcher/launch_params.h"
#include "launcher/launcher_api.h"
#include "launcher/report_parser.h"
#include "logging/ts_print.h"
#include "platform/abi_guard.h"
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

// The start log line of UP301, UP401 and UP501.
void LogStart(const char* name) {
  TSPrint("fun:%s, compile info: %s %s", name, __DATE__, __TIME__);
}

}  // namespace

extern "C" {

VARNO_EXPORT int32_t UP301(const char* dir, const TestOptions* o, ReportCallback report,
                           int32_t user) {
  return platform::AbiGuard("UP301", int32_t{0}, [&]() -> int32_t {
    LogStart("UP301");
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

VARNO_EXPORT int32_t UP401(const char* dir, const PfmLaunchParams* p, ReportCallback report,
                           int32_t user) {
  return platform::AbiGuard("UP401", int32_t{0}, [&]() -> int32_t {
    LogStart("UP401");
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

VARNO_EXPORT int32_t UP501(const char* dir, const MultiLaunchParams* p, ReportCallback report,
                           int32_t user) {
  return platform::AbiGuard("UP501", int32_t{0}, [&]() -> int32_t {
    LogStart("UP501");
    if (p == nullptr) return -1;
    return Launch("main finish\n", "start main, params:%s\n", launcher::MultiCommand(dir, *p),
                  report, user);
  });
}

// SIGKILL to the process id of the engine that a start call of this library
// started (never by name, which could hit other processes that share the
// file name). Its output then ends and the start call returns.
VARNO_EXPORT int32_t UP302() {
  return platform::AbiGuard("UP302", int32_t{0}, [] {
    try {
      TSPrint("EUdpStopType_UserStop\n");
      TSPrint("UP302\n");
      stopExe();
      TSPrint("UP302 end\n");
    } catch (...) {
      stopExe();  // the kill itself cannot throw; only a log line could
    }
    return 0;
  });
}

VARNO_EXPORT int32_t execmd(const char* const* words) {
  return platform::AbiGuard("execmd", int32_t{0}, [&] {
    if (words == nullptr || words[0] == nullptr) return 0;
    std::vector<std::string> list;
    for (const char* const* w = words; *w != nullptr; ++w) list.emplace_back(*w);
    return RunWords(list);
  });
}

VARNO_EXPORT int32_t stopExe() {
  return platform::AbiGuard("stopExe", int32_t{0}, [] {
    launcher::KillEngine();
    return 1;
  });
}

VARNO_EXPORT int32_t parseReport(const char* line, int32_t length) {
  return platform::AbiGuard("parseReport", int32_t{0},
                            [&] { return launcher::ParseReport(line, length); });
}

}  // extern "C"
