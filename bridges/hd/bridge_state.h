// The HTTP test bridge's process-wide state and the run of one test.
//
// Thread contract: Java threads call the native methods; A03 blocks for the
// whole test and A04 comes from another thread. The library's threads call
// OnEvent and OnQos. The poll thread of a test lives from the start of
// RunTest until its final call, and RunTest waits for it before it returns,
// so no call reaches Java after A03 has returned. One test at a time per
// process: the state is global.
#ifndef VARNO_BRIDGES_HD_BRIDGE_STATE_H_
#define VARNO_BRIDGES_HD_BRIDGE_STATE_H_

#include <jni.h>

#include <cstdint>

#include "bridges/hd/bound_library.h"

namespace bridge::hd {

// The bound library and the handles given out to Java.
HdLibrary& Library();

// The library's event callback: the end of the test (event 24) drops a
// report not yet delivered.
void OnEvent(int32_t code);
// The library's quality callback.
void OnQos(int64_t total, int64_t size, int32_t interval_ms, double average_mbps);

// A02: `self` receives the "qoscallback" calls of the next tests.
void KeepTarget(JNIEnv* env, jobject self);
// A05: no object receives calls any more.
void DropTarget();

// A03: resets the mailbox, starts the poll thread, runs `run(context)` on
// this thread, then closes the mailbox and waits for the poll thread's final
// call. Returns what `run` returned.
int32_t RunTest(HD03Function run, HttpTestContext* context);

}  // namespace bridge::hd

#endif  // VARNO_BRIDGES_HD_BRIDGE_STATE_H_
