// Native methods of com.tolvenar.test.server.udp: a thin JNI edge over
// bridge::udp::. No C++ exception leaves these functions; a Java exception
// raised while taking a string's characters is left pending for the caller.
#include <jni.h>

#include <string>

#include "bridges/common/jni_support.h"
#include "bridges/udp/bridge_state.h"
#include "bridges/udp/launch_records.h"
#include "bridges/udp/servers_text.h"
#include "logging/common_printf.h"
#include "platform/abi_guard.h"

namespace {

using bridge::Utf8Chars;
using bridge::udp::TestRun;

}  // namespace

extern "C" {

// The local `chars` outlives the Init call, so the path text stays readable for the whole load.
// The jint{0} given to the guard matches the 0 that a failed load returns.
JNIEXPORT jint JNICALL Java_com_tolvenar_test_server_udp_init(JNIEnv* env, jobject /*self*/,
                                                              jstring path) {
  return platform::AbiGuard("init", jint{0}, [&]() -> jint {
    // A null path leaves before Init is reached, so a launcher that is already bound stays bound;
    // a load that fails inside Init drops it.
    if (path == nullptr) return 0;
    Utf8Chars chars(env, path);
    if (!chars.ok()) return 0;
    return bridge::udp::Init(chars.c_str());
  });
}

JNIEXPORT void JNICALL Java_com_tolvenar_test_server_udp_uninit(JNIEnv* /*env*/, jobject /*self*/) {
  platform::AbiGuard("uninit", [] { bridge::udp::UnInit(); });
}

// Builds no TestRun on purpose: its constructor would wait for the run lock, which the test to be
// stopped holds until its start method returns.
JNIEXPORT jint JNICALL Java_com_tolvenar_test_server_udp_UPJ02(JNIEnv* /*env*/, jobject /*self*/) {
  return platform::AbiGuard("UPJ02", jint{0}, [] { return bridge::udp::Stop(); });
}

JNIEXPORT void JNICALL Java_com_tolvenar_test_server_udp_UPJ01(
    JNIEnv* env, jobject self, jstring libdir, jstring ip, jint port, jint type, jint time,
    jint packetsize, jint bandwidth, jint nodataflowtimeout, jint protocal, jint mode,
    jint threadcount, jint buffersize, jint tcpwinsize) {
  platform::AbiGuard("UPJ01", [&] {
    // Built before the strings are taken, so a second start waits here and does its string work,
    // logging and launch only once it holds the run lock. As the first local it is also destroyed
    // last, after the strings and the record.
    TestRun run(env, self, "UPJ01 start");
    if (!run.ok()) return;
    Utf8Chars ip_chars(env, ip);
    Utf8Chars dir(env, libdir);
    // Leaving here skips Run: no poll thread is started, the launcher is not entered, and the
    // destructor of `run` ends the test's hold on the lock.
    if (!ip_chars.ok() || !dir.ok()) return;
    common_printf(
        "ip: %s, port: %d, type:%d, protocal:%d, mode: %d, threadcount: %d\xEF\xBC\x8C "
        "tcpwinsize: %d\n",
        ip_chars.c_str(), port, type, protocal, mode, threadcount, tcpwinsize);
    bridge::udp::SingleArgs a;
    a.ip = ip_chars.str();
    a.port = port;
    a.type = type;
    a.time = time;
    a.packetsize = packetsize;
    a.bandwidth = bandwidth;
    a.nodataflowtimeout = nodataflowtimeout;
    a.protocal = protocal;
    a.mode = mode;
    a.threadcount = threadcount;
    a.buffersize = buffersize;
    a.tcpwinsize = tcpwinsize;
    // The launcher gets a pointer to this local. It stays valid because Run blocks until the
    // launch has returned, and for the same reason the lambda may capture by reference.
    const TestOptions options = bridge::udp::BuildTestOptions(a);
    run.Run("pUP301 Exception\n", [&](ReportCallback report) {
      run.launcher().pUP301(dir.c_str(), &options, report, 0);
    });
    common_printf("UPJ01 end");
  });
}

// Follows the same steps as UPJ01 with a different record and entry point. There is no timeout
// argument here; BuildPfmParams fills that field from `time`.
JNIEXPORT void JNICALL Java_com_tolvenar_test_server_udp_UPJ11(
    JNIEnv* env, jobject self, jstring libdir, jstring ip, jint port, jint type, jint time,
    jint packetsize, jint bandwidth, jint tcpwinsize, jint downsample, jint upsample) {
  platform::AbiGuard("UPJ11", [&] {
    TestRun run(env, self, "UPJ11 start");
    if (!run.ok()) return;
    Utf8Chars ip_chars(env, ip);
    Utf8Chars dir(env, libdir);
    if (!ip_chars.ok() || !dir.ok()) return;
    common_printf(
        "ip: %s, port: %d, type:%d, tcpwinsize: %d, packetsize:%d, bandwidth:%d, "
        "downsample:%d, upsample:%d\n",
        ip_chars.c_str(), port, type, tcpwinsize, packetsize, bandwidth, downsample, upsample);
    bridge::udp::PulseArgs a;
    a.ip = ip_chars.str();
    a.port = port;
    a.type = type;
    a.time = time;
    a.packetsize = packetsize;
    a.bandwidth = bandwidth;
    a.tcpwinsize = tcpwinsize;
    a.downsample = downsample;
    a.upsample = upsample;
    const PfmLaunchParams params = bridge::udp::BuildPfmParams(a);
    run.Run("pUP401 Exception\n",
            [&](ReportCallback report) { run.launcher().pUP401(dir.c_str(), &params, report, 0); });
    common_printf("UPJ11 end");
  });
}

// The multi-server start: one text carries the hosts and ports, and `count` is only an upper bound
// on how many of them are used.
JNIEXPORT void JNICALL Java_com_tolvenar_test_server_udp_UPJ21(JNIEnv* env, jobject self,
                                                               jstring libdir, jint type,
                                                               jint count, jstring servers,
                                                               jint time, jint packetsize,
                                                               jint threadcount, jint tcpwinsize) {
  platform::AbiGuard("UPJ21", [&] {
    TestRun run(env, self, "UPJ21 start");
    if (!run.ok()) return;
    Utf8Chars servers_chars(env, servers);
    Utf8Chars dir(env, libdir);
    if (!servers_chars.ok() || !dir.ok()) return;
    common_printf("type:%d, count:%d, threadcount: %d\xEF\xBC\x8C tcpwinsize: %d, server: %s\n",
                  type, count, threadcount, tcpwinsize, servers_chars.c_str());
    bridge::udp::MultiArgs a;
    a.type = type;
    a.count = count;
    a.servers = servers_chars.str();
    a.time = time;
    a.packetsize = packetsize;
    a.threadcount = threadcount;
    a.tcpwinsize = tcpwinsize;
    const MultiLaunchParams params = bridge::udp::BuildMultiParams(a);
    // Parsing the same text again with the already reduced count gives exactly the pairs stored in
    // the record. With count 12 and three complete pairs, three lines are logged. The port is
    // printed as the caller wrote it, before its conversion to a number.
    for (const auto& pair : bridge::udp::ServerPairs(a.servers, params.count)) {
      common_printf("%s, %s\n", pair.host.c_str(), pair.port.c_str());
    }
    run.Run("pUP501 Exception\n",
            [&](ReportCallback report) { run.launcher().pUP501(dir.c_str(), &params, report, 0); });
  });
}

}  // extern "C"
