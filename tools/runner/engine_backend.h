// Runs engine tests in this process through the engine's own context and
// test interface, so that loss, jitter and delay are visible too.
// One test at a time; call from one thread.
#ifndef VARNO_TOOLS_RUNNER_ENGINE_BACKEND_H_
#define VARNO_TOOLS_RUNNER_ENGINE_BACKEND_H_

#include "engine/records/options.h"
#include "tools/runner/report.h"
#include "tools/runner/run_types.h"

namespace runner {

// The engine's options for one test of a plan against one of its servers;
// the launcher backend hands the same record to the launcher.
TestOptions OptionsFor(const TestPlan& plan, const Endpoint& server);

TestResult RunEngineTest(const TestPlan& plan, ProgressLine* progress);

// A TCP connect with a time-out, so an unreachable server is reported in a
// line instead of a test that waits for its no-data time-out. Returns an
// empty string when the server accepts, else what went wrong.
std::string CheckReachable(const Endpoint& server, int timeout_ms);

// Whether `plan` can run at all, before it starts: its servers reachable,
// and for the UDP tests no clash of ports (see UdpPortClash). Empty when it
// can, else the reason and what to do.
std::string CheckBeforeTest(const TestPlan& plan);

// The engine's UDP socket takes the server's port number on this machine's
// address toward the server. When that address is the server's own (a
// server on 127.0.0.1, or on this machine's own address), both would share
// one address and port, and the server's datagrams would come back to
// itself. Empty when they do not clash, else what to do instead.
std::string UdpPortClash(const Endpoint& server);

}  // namespace runner

#endif  // VARNO_TOOLS_RUNNER_ENGINE_BACKEND_H_
