// An HTTP server that dies in the middle of a body: a scripted server on
// loopback announces 50 MB, sends 1 MB on every connection and then goes
// away for good (the connections reset, the port closed). HD03 returns the
// transfer engine's code for the failure within its bound and never hangs.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "transfer/http/testing/hd_recorder.h"

namespace {

using varno_testing::HdParams;
using varno_testing::HdRun;

class DyingHttpServer {
 public:
  DyingHttpServer() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in in;
    memset(&in, 0, sizeof(in));
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&in), sizeof(in)), 0);
    listen(listener_, 16);
    socklen_t len = sizeof(in);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&in), &len);
    port_ = ntohs(in.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~DyingHttpServer() {
    stop_ = true;
    thread_.join();
    if (listener_ >= 0) close(listener_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/big.bin"; }
  int served() const { return served_.load(); }

 private:
  // Serves the first connections in turn: headers, 1 MB, then the reset;
  // after the first one, the listening port closes too.
  void Serve() {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 50000000\r\n\r\n";
    const std::string chunk(1 << 20, 'b');
    while (!stop_.load()) {
      pollfd p = {listener_, POLLIN, 0};
      if (poll(&p, 1, 50) != 1) continue;
      int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      char request[4096];
      std::string got;
      while (got.find("\r\n\r\n") == std::string::npos) {
        pollfd r = {fd, POLLIN, 0};
        if (poll(&r, 1, 5000) != 1) break;
        ssize_t n = recv(fd, request, sizeof(request), 0);
        if (n <= 0) break;
        got.append(request, static_cast<size_t>(n));
      }
      send(fd, head.data(), head.size(), MSG_NOSIGNAL);
      for (size_t sent = 0; sent < chunk.size();) {
        ssize_t n = send(fd, chunk.data() + sent, chunk.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      linger reset = {1, 0};  // close sends a reset, as a killed process does
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
      close(fd);
      ++served_;
      close(listener_);  // the server is gone: later connections are refused
      listener_ = -1;
      return;
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> served_{0};
  std::thread thread_;
};

TEST(HttpFaultTest, ServerKilledMidBody) {
  DyingHttpServer server;
  HdRun run;
  run.Configure(HdParams(server.Url()).Threads(2).Duration(3).ConnectTimeout(3));
  run.Start();
  ASSERT_TRUE(run.WaitDone(30000)) << "HD03 hung after the server died";
  EXPECT_EQ(server.served(), 1);
  printf("[ figure   ] HD03 after the server died: %d in %lld ms\n", run.result(),
         static_cast<long long>(run.done_ms() - run.started_ms()));
  // HD03 returns the code of the last transfer to end: the cut one (18 or
  // 56), one that replaced it and found the port closed (7), or one still
  // trying when the test time ran out (42). Never success.
  EXPECT_TRUE(run.result() == CURLE_PARTIAL_FILE || run.result() == CURLE_RECV_ERROR ||
              run.result() == CURLE_COULDNT_CONNECT || run.result() == CURLE_ABORTED_BY_CALLBACK)
      << run.result();
  EXPECT_LE(run.done_ms() - run.started_ms(), 3000 + 2000);
}

}  // namespace
