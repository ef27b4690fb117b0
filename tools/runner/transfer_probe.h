// Why an HTTP(S) or FTP address gave no data, in the transfer engine's own
// words: one request of its head, made only after a test failed.
#ifndef VARNO_TOOLS_RUNNER_TRANSFER_PROBE_H_
#define VARNO_TOOLS_RUNNER_TRANSFER_PROBE_H_

#include <string>

namespace runner {

// "HTTP 404", "Couldn't connect to server: Connection refused", "SSL
// certificate problem: ...", "Access denied: 530"; empty when the request
// succeeds (the failure is then not the address's).
std::string ProbeTransferError(const std::string& url, int timeout_sec);

// The transfer engine's text for its result code `code`.
std::string TransferCodeText(int code);

}  // namespace runner

#endif  // VARNO_TOOLS_RUNNER_TRANSFER_PROBE_H_
