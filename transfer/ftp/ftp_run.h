// The run of one FTP test (C01): every parallel transfer in one transfer
// group, driven on the calling thread until the test ends.
#ifndef VARNO_TRANSFER_FTP_FTP_RUN_H_
#define VARNO_TRANSFER_FTP_FTP_RUN_H_

#include <cstdint>

#include "transfer/ftp/ftp_context.h"

namespace ftp {

// Runs the configured test and returns C01's result: the transfer engine's
// code of the last transfer that completed, 2 when none did (or the group
// could not be made), 1 when waiting on the group failed, or the engine's
// global initialisation error. Always releases every transfer, the group and
// the upload stream, and sets the finished flag.
int32_t RunTest(TestContext& context);

}  // namespace ftp

#endif  // VARNO_TRANSFER_FTP_FTP_RUN_H_
