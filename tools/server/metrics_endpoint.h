// The metrics endpoint: a plain HTTP listener on its own address and port
// that answers every request with the Prometheus text of the moment and
// closes. One thread, one connection at a time (a request must arrive
// within a second); it is meant for a scraper on an operations network.
//
// Threads: Start and the destructor from the owner's thread; the render
// function is called on the endpoint's thread.
#ifndef VARNO_TOOLS_SERVER_METRICS_ENDPOINT_H_
#define VARNO_TOOLS_SERVER_METRICS_ENDPOINT_H_

#include <functional>
#include <string>
#include <thread>

namespace server {

class MetricsEndpoint {
 public:
  MetricsEndpoint() = default;
  ~MetricsEndpoint();  // ends the thread, closes the socket
  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

  // `address` is "ADDR:PORT" (port 0 = a free one, printed as
  // "metrics ADDR:PORT" on stdout). False with `error` when it cannot bind.
  bool Start(const std::string& address, std::function<std::string()> render, std::string* error);

 private:
  void Loop();
  void Answer(int fd);

  int fd_ = -1;
  int wake_fd_ = -1;
  std::function<std::string()> render_;
  std::thread thread_;
};

}  // namespace server

#endif  // VARNO_TOOLS_SERVER_METRICS_ENDPOINT_H_
