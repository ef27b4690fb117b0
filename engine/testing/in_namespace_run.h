// Test helpers for one test kind run in process inside a network namespace
// of the test's own (an emulated link's client side), so that the test sees
// every record the kind hands over, with its stamp on the wall clock, where
// the result lines carry speeds only. One such run at a time per process:
// the kinds' callbacks are plain functions, so the records go to one
// process-wide collection.
#ifndef VARNO_ENGINE_TESTING_IN_NAMESPACE_RUN_H_
#define VARNO_ENGINE_TESTING_IN_NAMESPACE_RUN_H_

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/ts_clock.h"
#include "engine/kinds/kind_base.h"
#include "engine/kinds/pulse_bandwidth.h"
#include "engine/kinds/tcp_download.h"
#include "engine/kinds/tcp_upload.h"
#include "engine/kinds/udp_download.h"
#include "engine/kinds/udp_upload.h"
#include "engine/records/events.h"
#include "engine/records/options.h"
#include "engine/records/params.h"
#include "engine/records/qos_record.h"
#include "testing/child_process.h"
#include "testing/time_scale.h"

namespace varno_testing {

// Runs `body` on a thread of its own inside network namespace `ns`, so that
// every socket it opens and every thread it starts (they inherit the
// namespace) belong there. The error text, empty when it ran.
inline std::string RunInNamespace(const std::string& ns, const std::function<void()>& body) {
  std::string error;
  std::thread t([&] {
    const int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
      error = "cannot enter " + ns + ": " + strerror(errno);
    } else {
      body();
    }
    if (fd >= 0) close(fd);
  });
  t.join();
  return error;
}

// What the running kind handed over: its progress records until it ended
// (event 103, a stop, or the pulse test's no-flow stop), and its final.
// Guarded by `mutex`; the callbacks run on the kind's threads.
struct KindRecords {
  std::mutex mutex;
  std::vector<wire::QosRecord> progress;
  bool hasFinal = false, ended = false;
  wire::QosRecord final;

  static KindRecords& Active() {
    static KindRecords records;
    return records;
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex);
    progress.clear();
    hasFinal = ended = false;
    final = wire::QosRecord();
  }
  static void OnEvent(int, int code, void* data) {
    KindRecords& r = Active();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (code == engine::kEventLastPacket && data != nullptr) {
      wire::DecodeQosRecord(static_cast<const uint8_t*>(data), wire::kQosRecordSize, &r.final);
      r.hasFinal = true;
    }
    if ((code >= engine::kEventLastPacket && code <= engine::kEventDisconnect106) ||
        code == engine::kEventPulseNoFlow) {
      r.ended = true;
    }
  }
  static void OnProgress(int, wire::QosRecord record) {
    KindRecords& r = Active();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (!r.ended) r.progress.push_back(record);
  }
};

// The parameters of a UDP test (`type` 0 download, 1 upload) of 1400-byte
// datagrams at `rate` bytes per second against `server`:`port`.
inline engine::TestParams UdpParams(const std::string& server, int port, int32_t type, int64_t rate,
                                    int time, int nodata) {
  engine::TestParams p;
  snprintf(p.server, sizeof(p.server), "%s", server.c_str());
  p.port = p.port2 = port;
  p.time = p.time2 = time;
  p.nodataflowtimeout = nodata;
  p.protocal = 0;
  p.type = type;
  p.packetsize = 1400;
  p.rate = rate;
  p.sendInterval = 1;
  return p;
}

// Configures `test` with `params`, starts it with KindRecords' callbacks and
// waits until it ends, or for its time, no-flow time and 10 s (scaled),
// then finishes it. Call inside RunInNamespace. False when it did not start.
inline bool RunKind(engine::TestBase& test, const engine::TestParams& params, int time,
                    int nodata) {
  KindRecords::Active().Reset();
  test.SetCallbacks(0, KindRecords::OnEvent, KindRecords::OnProgress, nullptr);
  if (test.InitConfig(params) < 0 || test.DoTest() < 0) return false;
  const int64_t deadline = WallMs() + ScaledMs((time + nodata + 10) * 1000);
  while (WallMs() < deadline) {
    {
      std::lock_guard<std::mutex> lock(KindRecords::Active().mutex);
      if (KindRecords::Active().ended) break;
    }
    TSSleep(50);
  }
  test.Finish();
  return true;
}

// Runs the kind Download (`type` 0) or Upload (otherwise) with `params`
// inside namespace `ns` until it ends; its records land in KindRecords.
// Returns what kept it from running, or "" (`what` names the test).
template <typename Download, typename Upload>
std::string RunEitherIn(const std::string& ns, const engine::TestParams& params, int32_t type,
                        int time, int nodata, const std::string& what) {
  bool started = false;
  const std::string error = RunInNamespace(ns, [&] {
    if (type == 0) {
      Download test;
      started = RunKind(test, params, time, nodata);
    } else {
      Upload test;
      started = RunKind(test, params, time, nodata);
    }
  });
  return !error.empty() ? error : started ? "" : what + " did not start";
}

// Runs one UDP test of `type` (0 download, 1 upload) of 1400-byte datagrams
// at `rate` bytes per second against `server`:`port` inside namespace `ns`
// until it ends; its records land in KindRecords. Returns what kept it from
// running, or "".
inline std::string RunUdpIn(const std::string& ns, const std::string& server, int port,
                            int32_t type, int64_t rate, int time, int nodata) {
  return RunEitherIn<kinds::UdpDownloadTest, kinds::UdpUploadTest>(
      ns, UdpParams(server, port, type, rate, time, nodata), type, time, nodata, "the UDP test");
}

// Runs one pulse test of `type` (0 download, 1 upload) against
// `server`:`port` inside namespace `ns` until it ends (or its time, no-flow
// time and a margin pass); its records land in KindRecords. Returns what
// kept it from running, or "".
inline std::string RunPulseIn(const std::string& ns, const std::string& server, int port,
                              uint32_t type, int time, int nodata, int packetsize) {
  bool started = false;
  const std::string error = RunInNamespace(ns, [&] {
    TestOptions o;
    memset(&o, 0, sizeof(o));
    snprintf(o.server, sizeof(o.server), "%s", server.c_str());
    o.port = port;
    o.time = time;
    o.nodataflowtimeout = nodata;
    o.packetsize = o.tcppacketsize = packetsize;
    o.type = type;
    o.mode = 3;
    kinds::PulseTest test;
    started = RunKind(test, engine::BuildTestParams(o, true), time, nodata);
  });
  return !error.empty() ? error : started ? "" : "the pulse test did not start";
}

// Runs one TCP test of `type` (0 download, 1 upload) with `conns`
// connections against `server`:`port` inside namespace `ns` until it ends,
// with the single form's defaults (as the command line gives them with
// zero window, packet size and bandwidth); its records land in
// KindRecords. Returns what kept it from running, or "".
inline std::string RunTcpIn(const std::string& ns, const std::string& server, int port,
                            int32_t type, int conns, int time, int nodata) {
  TestOptions o;
  memset(&o, 0, sizeof(o));
  snprintf(o.server, sizeof(o.server), "%s", server.c_str());
  o.port = port;
  o.protocal = 1;
  o.type = type;
  o.time = time;
  o.nodataflowtimeout = nodata;
  o.threadcount = conns;
  return RunEitherIn<kinds::TcpDownloadTest, kinds::TcpUploadTest>(
      ns, engine::BuildTestParams(o, true), type, time, nodata, "the TCP test");
}

}  // namespace varno_testing

#endif  // VARNO_ENGINE_TESTING_IN_NAMESPACE_RUN_H_
