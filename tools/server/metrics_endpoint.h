// The metrics endpoint: a plain HTTP listener on its own address and port
// that answers every request with the Prometheus text of the moment and
// closes. One thread serves up to kMaxClients connections at once, each
// given kClientMs from its accept to the end of its answer; a connection
// that sends nothing, or too slowly, is closed then (and the oldest makes
// room for a new one), so no client can keep a scraper waiting.
//
// Threads: Start and the destructor from the owner's thread; the render
// function is called on the endpoint's thread.
#ifndef VARNO_TOOLS_SERVER_METRICS_ENDPOINT_H_
#define VARNO_TOOLS_SERVER_METRICS_ENDPOINT_H_

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/wake_event.h"

namespace server {

class MetricsEndpoint {
 public:
  static constexpr int kMaxClients = 64;
  static constexpr int64_t kClientMs = 2000;

  MetricsEndpoint() = default;
  ~MetricsEndpoint();  // ends the thread, closes the sockets
  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

  // `address` is "ADDR:PORT", or "PORT" alone for 127.0.0.1 (port 0 = a
  // free one, printed as "metrics ADDR:PORT" on stdout). False with
  // `error` when it cannot bind.
  bool Start(const std::string& address, std::function<std::string()> render, std::string* error);

 private:
  struct Client {
    int fd = -1;
    int64_t deadlineMs = 0;
    std::string request;
    std::string response;  // once the request is in
    size_t sent = 0;
  };
  void Loop();
  // False once the client is done with (answered, gone or too slow).
  bool Step(Client& c, bool readable, bool writable);

  int fd_ = -1;
  ts::WakeEvent wake_;  // ends the thread from the destructor
  std::function<std::string()> render_;
  std::vector<Client> clients_;  // the endpoint's thread only; oldest first
  std::thread thread_;
};

}  // namespace server

#endif  // VARNO_TOOLS_SERVER_METRICS_ENDPOINT_H_
