// The FTP test library's exported interface: a thin C edge over
// ftp::TestContext. No exception leaves these functions.
#include <new>

#include "platform/export.h"
#include "transfer/ftp/ftp_api.h"
#include "transfer/ftp/ftp_context.h"
#include "transfer/ftp/ftp_run.h"

struct FtpTestContext {
  FtpTestContext(ftp::Direction direction, void* user_data, FtpEventCallback on_event,
                 FtpReportCallback on_report)
      : rep(direction, user_data, on_event, on_report) {}
  ftp::TestContext rep;
};

namespace {

FtpTestContext* Create(ftp::Direction direction, void* user_data, FtpEventCallback on_event,
                       FtpReportCallback on_report) {
  try {
    auto* context = new FtpTestContext(direction, user_data, on_event, on_report);
    context->rep.StartMonitor();
    return context;
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

extern "C" {

VARNO_EXPORT FtpTestContext* A01(void* user_data, FtpEventCallback on_event,
                                 FtpReportCallback on_report) {
  return Create(ftp::Direction::kDownload, user_data, on_event, on_report);
}

VARNO_EXPORT FtpTestContext* B01(void* user_data, FtpEventCallback on_event,
                                 FtpReportCallback on_report) {
  return Create(ftp::Direction::kUpload, user_data, on_event, on_report);
}

VARNO_EXPORT void A02(FtpTestContext* context, FtpDownloadParams params) {
  if (context == nullptr) return;
  try {
    context->rep.ConfigureDownload(params);
  } catch (...) {
  }
}

VARNO_EXPORT void B02(FtpTestContext* context, FtpUploadParams params) {
  if (context == nullptr) return;
  try {
    context->rep.ConfigureUpload(params);
  } catch (...) {
  }
}

VARNO_EXPORT int32_t C01(FtpTestContext* context) {
  if (context == nullptr) return -1;
  try {
    return ftp::RunTest(context->rep);
  } catch (...) {
    // Only allocation failures throw; the run has released what it made.
    context->rep.EndRun();
    return 2;
  }
}

VARNO_EXPORT void C02(FtpTestContext* context, int32_t reason) {
  if (context == nullptr) return;
  context->rep.Stop(reason);
}

VARNO_EXPORT void C03(FtpTestContext* context) { delete context; }

}  // extern "C"
