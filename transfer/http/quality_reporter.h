// The quality thread of a test context (ReportQoS): waits for the first data
// of the run, reports about once a second through the quality callback, and
// ends the test by time or size through the context's status word.
//
// Threads: one per context, started by HD01 and joined by HD05. It never
// waits for the transfer thread, nor the transfer thread for it.
#ifndef VARNO_TRANSFER_HTTP_QUALITY_REPORTER_H_
#define VARNO_TRANSFER_HTTP_QUALITY_REPORTER_H_

namespace http {

// Thread function; `arg` is the TestContext.
void* QualityThreadMain(void* arg);

}  // namespace http

#endif  // VARNO_TRANSFER_HTTP_QUALITY_REPORTER_H_
