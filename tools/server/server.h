// The listening side. One front thread runs an epoll loop over the
// listeners and every connection that has not sent its hello yet, so idle
// connections cost a descriptor and a small buffer, not a thread; the
// oldest waits longest and is closed first when --max-pending is reached
// or its hello time-out passes. A complete hello starts a session thread
// (Admission holds the limits: connections per address and prefix, the
// connection rate per prefix, tests and connections at once), which picks
// the mode its TestParams ask for and serves it.
//
// Threads: Start, BeginDrain, running() and Shutdown are called from the
// main thread. BeginDrain closes the listeners and the connections without
// hello; running sessions go on. Shutdown makes the stop descriptor
// readable (every mode's waits watch it), joins the front thread and every
// session thread.
#ifndef VARNO_TOOLS_SERVER_SERVER_H_
#define VARNO_TOOLS_SERVER_SERVER_H_

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "engine/base/wake_event.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"
#include "tools/server/admission.h"
#include "tools/server/egress_budget.h"
#include "tools/server/hello_reader.h"
#include "tools/server/metrics.h"
#include "tools/server/metrics_endpoint.h"
#include "tools/server/options.h"
#include "tools/server/stats.h"
#include "tools/server/tcp_sender_state.h"
#include "tools/server/udp_port.h"

namespace server {

class Server {
 public:
  Server(const ServerOptions& options, StatsBook* book);
  ~Server();
  // Binds every port and prints "listening ADDR:PORT" for each (and the
  // metrics endpoint); false with `error` when one cannot be bound.
  bool Start(std::string* error);
  void BeginDrain();
  int running() const { return running_.load(); }
  void Shutdown();
  std::string RenderMetrics();

 private:
  struct Listener {
    int fd;
    int port;
    UdpPort* udp;
  };
  struct Pending {
    int port = 0;
    UdpPort* udp = nullptr;
    Endpoint peer;
    PeerKey key;
    std::string peerText;
    int64_t deadlineMs = 0;
    uint64_t serial = 0;
    HelloReader reader;
  };
  struct SessionThread {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  void FrontLoop();
  void AcceptAll(const Listener& listener);
  void ReadPending(int fd);
  // Ends a connection that never started a test: a summary line, a log
  // line, a refusal counted by `reason`.
  void EndPending(int fd, const std::string& reason);
  void ExpirePending(int64_t now_ms, bool all, const std::string& reason);
  void StartSession(int fd, Pending& pending);
  void LowerToLimits(Session& session, const std::string& mode, int conn);
  void Serve(Session session, const std::shared_ptr<ConnectionStats>& stats,
             const std::string& mode_name, const PeerKey& key, SessionThread* self);
  void ReapSessions(bool all);
  void StopListening();

  const ServerOptions options_;
  StatsBook* book_;
  Metrics metrics_;
  TcpStateHistograms tcp_states_;
  std::unique_ptr<MetricsEndpoint> metrics_endpoint_;
  ts::WakeEvent stop_;   // ends the front thread, the ports and the sessions
  ts::WakeEvent drain_;  // the front thread stops listening
  int epoll_fd_ = -1;
  std::vector<Listener> listeners_;                  // front thread after Start
  std::vector<std::unique_ptr<UdpPort>> udp_ports_;  // one per listening port
  std::thread front_;
  // Front thread only.
  std::unordered_map<int, Pending> pending_;
  std::deque<std::pair<int, uint64_t>> pending_order_;  // oldest first; stale entries skipped
  uint64_t next_serial_ = 1;
  std::atomic<int64_t> pending_count_{0};
  std::atomic<bool> draining_{false};
  std::atomic<int> running_{0};
  std::atomic<bool> freed_{false};  // a connection ended since the last trim
  Admission admission_;
  EgressBudget egress_;
  ts::Mutex sessions_mutex_;
  std::list<std::unique_ptr<SessionThread>> sessions_
      GUARDED_BY(sessions_mutex_);  // the session threads
  bool shut_down_ = false;
};

}  // namespace server

#endif  // VARNO_TOOLS_SERVER_SERVER_H_
