// Free ports for servers that tests start on loopback.
#ifndef VARNO_TESTING_FREE_PORT_H_
#define VARNO_TESTING_FREE_PORT_H_

#include <netinet/in.h>

namespace varno_testing {

// 127.0.0.1:`port`.
sockaddr_in Loopback(int port);

// Waits up to `timeout_ms` until a TCP connect to 127.0.0.1:`port` succeeds.
bool WaitForTcpPort(int port, int timeout_ms);
// A port that was free on 127.0.0.1 a moment ago (bound to port 0 and closed).
// Servers that cannot report their own port retry with a new one on failure.
int PickFreePort();
// A UDP port that was free on every address a moment ago (bound to port 0
// and closed).
int FreeUdpPort();

}  // namespace varno_testing

#endif  // VARNO_TESTING_FREE_PORT_H_
