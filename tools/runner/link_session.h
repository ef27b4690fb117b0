// `--link PRESET`: the runner's engine tests over an emulated link on this
// one machine. Starts varno-linkemu (beside the runner) with the preset
// between two new namespaces, varno-server in the server namespace, and
// moves the calling thread into the client namespace, so that the engine
// threads the tests start run there. Everything it started is stopped,
// and the namespaces removed, when the session ends; should the runner die
// first (even by SIGKILL), the kernel ends both children, and the emulator
// removes its namespaces on the way out (tools/runner/tied_child.h). Main
// thread only.
#ifndef VARNO_TOOLS_RUNNER_LINK_SESSION_H_
#define VARNO_TOOLS_RUNNER_LINK_SESSION_H_

#include <sys/types.h>

#include <string>

#include "tools/runner/run_types.h"

namespace runner {

// Why a link could not be made. kRefused: this machine does not allow
// network namespaces or TUN devices (no root, no capability, no driver, no
// `ip` tool), as the emulator itself reports it; a caller may skip. kBroken:
// anything else (the emulator or the server missing, failing or silent),
// always a failure.
enum class LinkFault { kNone, kRefused, kBroken };

struct LinkStatus {
  LinkFault fault = LinkFault::kNone;
  std::string text;  // why, one line; empty when the link is up
};

class LinkSession {
 public:
  LinkSession() = default;
  ~LinkSession() { Stop(); }
  LinkSession(const LinkSession&) = delete;
  LinkSession& operator=(const LinkSession&) = delete;

  LinkStatus Start(const std::string& preset, const std::string& binDir);
  const Endpoint& server() const { return server_; }
  // Stops the server and the link and returns to the original namespace;
  // the link's closing lines (packets offered, passed, dropped per
  // direction, and any error it reported). Safe to call twice.
  std::string Stop();
  // After Stop(): the emulator ended with a failure of its own.
  bool failed() const { return failed_; }

 private:
  LinkStatus Fail(LinkFault fault, const std::string& text);

  pid_t link_pid_ = 0, server_pid_ = 0;
  int link_out_ = -1, server_out_ = -1;
  int home_ns_ = -1;
  bool failed_ = false;
  Endpoint server_;
  std::string name_;
};

}  // namespace runner

#endif  // VARNO_TOOLS_RUNNER_LINK_SESSION_H_
