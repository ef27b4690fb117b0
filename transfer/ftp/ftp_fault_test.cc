// A download whose FTP data connection breaks in the middle: C01 returns
// the transfer engine's code for the broken transfer within its bound, and
// never hangs. The break is made from inside this process: the library
// runs here, so its data socket is one of ours, and shutting it down is
// what a connection torn down underneath the transfer looks like to it.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "transfer/ftp/testing/ftp_fixture.h"

namespace varno_testing {
namespace {

// Shuts down every TCP connection of this process to 127.0.0.1 whose peer
// port is not `control_port`: the data connections of the FTP transfers.
int DropDataConnections(int control_port) {
  int dropped = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  while (dirent* e = readdir(dir)) {
    const int fd = atoi(e->d_name);
    if (e->d_name[0] == '.' || fd <= 2) continue;
    int type = 0;
    socklen_t len = sizeof(type);
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) continue;
    sockaddr_in peer;
    len = sizeof(peer);
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
        peer.sin_family != AF_INET || peer.sin_addr.s_addr != htonl(INADDR_LOOPBACK) ||
        ntohs(peer.sin_port) == control_port) {
      continue;
    }
    if (shutdown(fd, SHUT_RDWR) == 0) ++dropped;
  }
  closedir(dir);
  return dropped;
}

class FtpFaultTest : public FtpLibraryTest {};

TEST_F(FtpFaultTest, DataConnectionDroppedMidTransfer) {
  // Slow enough (200 kB/s) that the transfer is still running when its data
  // connection breaks after the first data.
  StartServer(200000);
  // 20 MB on purpose. NOLINTNEXTLINE(bugprone-string-constructor)
  ASSERT_TRUE(server_.WriteFile("big.bin", std::string(20000000, 'd')));
  FtpDownloadParams p = DownloadParams(server_, "/big.bin", 1);
  p.mode = 0;  // size-based: the file's size or the time-out ends it
  p.timeout = 10;
  FtpTestContext* context = lib_.A01(&rec_, &Recorder::OnEvent, &Recorder::OnReport);
  lib_.A02(context, p);
  std::atomic<int> dropped{0};
  std::atomic<bool> done{false};
  std::thread breaker([&] {
    while (!done.load() && rec_.reports().empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!done.load()) dropped = DropDataConnections(server_.port());
  });
  const RunOutcome run = RunC01(context, 20000);
  done = true;
  breaker.join();
  lib_.C03(context);
  printf("[ figure   ] C01 after the drop: %d in %lld ms\n", run.result,
         static_cast<long long>(run.elapsed_ms));
  EXPECT_GE(dropped.load(), 1) << "no data connection found";
  EXPECT_FALSE(run.watchdog_fired) << "C01 hung after the data connection broke";
  // The transfer engine's code for a transfer cut short.
  EXPECT_TRUE(run.result == CURLE_PARTIAL_FILE || run.result == CURLE_RECV_ERROR ||
              run.result == CURLE_FTP_BAD_FILE_LIST || run.result == CURLE_WRITE_ERROR)
      << run.result;
  ASSERT_FALSE(rec_.reports().empty());
  EXPECT_LT(rec_.reports().back().bytes, 20000000);
}

}  // namespace
}  // namespace varno_testing
