// The listening side: one acceptor thread per port, one session thread per
// connection. A session reads the hello, picks the mode its TestParams ask
// for and serves it.
//
// Threads: Start and Shutdown are called from the main thread. Shutdown
// makes the stop descriptor readable (every mode's waits watch it), closes
// the listeners and joins every thread.
#ifndef VARNO_TOOLS_SERVER_SERVER_H_
#define VARNO_TOOLS_SERVER_SERVER_H_

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/server/options.h"
#include "tools/server/stats.h"
#include "tools/server/udp_port.h"

namespace server {

class Server {
 public:
  Server(const ServerOptions& options, StatsBook* book);
  ~Server();
  // Binds every port and prints "listening ADDR:PORT" for each; false with
  // `error` when one cannot be bound.
  bool Start(std::string* error);
  void Shutdown();

 private:
  struct SessionThread {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  void AcceptLoop(int listen_fd, int port, UdpPort* udp);
  void Serve(int fd, int port, const sockaddr_in& peer_address, const std::string& peer,
             UdpPort* udp);
  void ReapSessions(bool all);

  const ServerOptions m_options;
  StatsBook* m_book;
  int m_stopFd = -1;
  std::vector<int> m_listenFds;
  std::vector<std::unique_ptr<UdpPort>> m_udpPorts;  // one per listening port
  std::vector<std::thread> m_acceptors;
  std::mutex m_sessionsMutex;
  std::list<std::unique_ptr<SessionThread>> m_sessions;
  bool m_shutDown = false;
};

}  // namespace server

#endif  // VARNO_TOOLS_SERVER_SERVER_H_
