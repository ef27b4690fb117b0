// The run of one HTTP test (HD03): parallel downloads of one URL in one
// libcurl multi handle, driven on the calling thread, each completed
// transfer replaced by a new one while the test is on.
#ifndef VARNO_TRANSFER_HTTP_TRANSFER_RUN_H_
#define VARNO_TRANSFER_HTTP_TRANSFER_RUN_H_

#include <cstdint>

#include "transfer/http/context.h"

namespace http {

// Returns the result code of the last transfer that completed (0 when none
// did), libcurl's code when its global initialisation fails, or 2 when the
// multi handle cannot be made. Calls `context.MarkFinished()` when the transfers
// have been released.
int32_t RunTransfers(TestContext& context);

}  // namespace http

#endif  // VARNO_TRANSFER_HTTP_TRANSFER_RUN_H_
