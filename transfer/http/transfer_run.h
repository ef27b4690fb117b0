// The run of one HTTP test (HD03): parallel downloads of one URL in one
// libcurl multi handle, driven on the calling thread, each completed
// transfer replaced by a new one while the test is on.
#ifndef VARNO_TRANSFER_HTTP_TRANSFER_RUN_H_
#define VARNO_TRANSFER_HTTP_TRANSFER_RUN_H_

#include <cstdint>

#include "transfer/http/context.h"

namespace httptest {

// Returns the result code of the last transfer that completed (0 when none
// did), libcurl's code when its global initialisation fails, or 2 when the
// multi handle cannot be made. Sets `context.finished` when the transfers
// have been released.
int32_t RunTransfers(TestContext& context);

// Per-transfer receive cap in bytes/s for a whole-test cap of
// `bandwidth_kbps`: bandwidth x 0.125 / transfers, narrowed to float,
// truncated, times 1024. 0 (no cap) when the bandwidth is not above 0 or
// there are no transfers.
int64_t PerTransferCap(int32_t bandwidth_kbps, int32_t thread_count);

}  // namespace httptest

#endif  // VARNO_TRANSFER_HTTP_TRANSFER_RUN_H_
