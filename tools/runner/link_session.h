// `--link PRESET`: the runner's engine tests over an emulated link on this
// one machine. Starts varno-linkemu (beside the runner) with the preset
// between two new namespaces, varno-server in the server namespace, and
// moves the calling thread into the client namespace, so that the engine
// threads the tests start run there. Everything it started is stopped,
// and the namespaces removed, when the session ends. Main thread only.
#ifndef VARNO_TOOLS_RUNNER_LINK_SESSION_H_
#define VARNO_TOOLS_RUNNER_LINK_SESSION_H_

#include <sys/types.h>

#include <string>

#include "tools/runner/run_types.h"

namespace runner {

class LinkSession {
 public:
  LinkSession() = default;
  ~LinkSession() { Stop(); }
  LinkSession(const LinkSession&) = delete;
  LinkSession& operator=(const LinkSession&) = delete;

  // Empty string on success, else why the link could not be made (no
  // root, namespaces refused, a program missing).
  std::string Start(const std::string& preset, const std::string& binDir);
  const Endpoint& server() const { return server_; }
  // Stops the server and the link and returns to the original namespace;
  // the link's closing lines (packets offered, passed, dropped per
  // direction). Safe to call twice.
  std::string Stop();

 private:
  pid_t link_pid_ = 0, server_pid_ = 0;
  int link_out_ = -1, server_out_ = -1;
  int home_ns_ = -1;
  Endpoint server_;
  std::string name_;
};

}  // namespace runner

#endif  // VARNO_TOOLS_RUNNER_LINK_SESSION_H_
