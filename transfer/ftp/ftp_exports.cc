// The FTP test library's exported interface: a thin C edge over
// ftp::TestContext. Every function runs through platform::AbiGuard, so no
// exception leaves it.
#include <new>

#include "platform/abi_guard.h"
#include "platform/export.h"
#include "transfer/ftp/ftp_api.h"
#include "transfer/ftp/ftp_context.h"
#include "transfer/ftp/ftp_run.h"

// Hands C callers an opaque handle that holds one test by value, so both are freed together. A01
// or B01 fixes the direction and returns with the monitor thread already started; A02 or B02 must
// then supply the settings before C01 runs the transfers on its caller's thread. C02 may interrupt
// that run from another thread, while C03 has to wait until C01 has returned.
struct FtpTestContext {
  FtpTestContext(ftp::Direction direction, void* user_data, FtpEventCallback on_event,
                 FtpReportCallback on_report)
      : rep(direction, user_data, on_event, on_report) {}
  ftp::TestContext rep;
};

namespace {

FtpTestContext* Create(ftp::Direction direction, void* user_data, FtpEventCallback on_event,
                       FtpReportCallback on_report) {
  auto* context = new FtpTestContext(direction, user_data, on_event, on_report);
  try {
    context->rep.StartMonitor();
  } catch (...) {
    // When StartMonitor throws, no caller has received the pointer yet, so it is freed here.
    delete context;
    throw;
  }
  return context;
}

}  // namespace

extern "C" {

VARNO_EXPORT FtpTestContext* A01(void* user_data, FtpEventCallback on_event,
                                 FtpReportCallback on_report) {
  return platform::AbiGuard("A01", static_cast<FtpTestContext*>(nullptr), [&] {
    return Create(ftp::Direction::kDownload, user_data, on_event, on_report);
  });
}

VARNO_EXPORT FtpTestContext* B01(void* user_data, FtpEventCallback on_event,
                                 FtpReportCallback on_report) {
  return platform::AbiGuard("B01", static_cast<FtpTestContext*>(nullptr), [&] {
    return Create(ftp::Direction::kUpload, user_data, on_event, on_report);
  });
}

VARNO_EXPORT void A02(FtpTestContext* context, FtpDownloadParams params) {
  platform::AbiGuard("A02", [&] {
    // A context made by B01 is left unchanged: ConfigureDownload returns false, which is dropped
    // here.
    if (context != nullptr) context->rep.ConfigureDownload(params);
  });
}

VARNO_EXPORT void B02(FtpTestContext* context, FtpUploadParams params) {
  platform::AbiGuard("B02", [&] {
    if (context != nullptr) context->rep.ConfigureUpload(params);
  });
}

VARNO_EXPORT int32_t C01(FtpTestContext* context) {
  // Null gives -1; an exception gives 2, as does a run in which no transfer completed.
  return platform::AbiGuard("C01", int32_t{2}, [&]() -> int32_t {
    if (context == nullptr) return -1;
    try {
      return ftp::RunTest(context->rep);
    } catch (...) {
      // Only allocation failures throw; the run has released what it made.
      context->rep.EndRun();
      throw;
    }
  });
}

VARNO_EXPORT void C02(FtpTestContext* context, int32_t reason) {
  platform::AbiGuard("C02", [&] {
    if (context != nullptr) context->rep.Stop(reason);
  });
}

VARNO_EXPORT void C03(FtpTestContext* context) {
  // Deleting null does nothing. Otherwise the destructor joins the monitor thread, so a report
  // callback running on that thread must not call this.
  platform::AbiGuard("C03", [&] { delete context; });
}

}  // extern "C"
