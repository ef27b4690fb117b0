#include "tools/server/tcp_sender_state.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace {

TEST(TcpSenderStateTest, ReadsASendingConnection) {
#if defined(VARNO_EMULATED)
  GTEST_SKIP() << "the emulator answers no TCP_INFO";
#endif
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(a);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length), 0);
  const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  const int sender = accept(listener, nullptr, nullptr);
  ASSERT_GE(sender, 0);
  const std::string data(200000, 'x');
  ASSERT_EQ(send(sender, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
  std::string got(data.size(), '\0');
  size_t read_total = 0;
  while (read_total < data.size()) {
    const ssize_t n = recv(client, &got[read_total], data.size() - read_total, 0);
    ASSERT_GT(n, 0);
    read_total += static_cast<size_t>(n);
  }
  server::TcpSenderState s;
  for (int i = 0; i < 1000 && s.bytesAcked < data.size(); ++i) {
    s = server::ReadTcpSenderState(sender);
    usleep(1000);
  }
  EXPECT_TRUE(s.ok);
  EXPECT_GE(s.bytesAcked, data.size());
  EXPECT_GT(s.rttMs, 0);
  EXPECT_LE(s.minRttMs, s.rttMs);
  EXPECT_GT(s.cwnd, 0u);
  EXPECT_NE(server::FormatTcpSenderState(s).find("srtt_ms="), std::string::npos);
  EXPECT_FALSE(server::ReadTcpSenderState(-1).ok);
  close(sender);
  close(client);
  close(listener);
}

TEST(TcpSenderStateTest, HistogramsInPrometheusText) {
  server::TcpStateHistograms h;
  server::TcpSenderState s;
  s.ok = true;
  s.rttMs = 30;
  s.minRttMs = 20;
  s.totalRetrans = 3;
  h.AddReading(s);
  s.rttMs = 0.5;
  s.minRttMs = 0.5;
  h.AddReading(s);
  h.AddSessionEnd(s);
  h.AddReading(server::TcpSenderState{});  // unread: not counted
  const std::string text = h.Render();
  for (const char* line : {
           "# TYPE varno_tcp_srtt_ms histogram\n",
           "varno_tcp_srtt_ms_bucket{le=\"1\"} 1\n",
           "varno_tcp_srtt_ms_bucket{le=\"20\"} 1\n",
           "varno_tcp_srtt_ms_bucket{le=\"50\"} 2\n",
           "varno_tcp_srtt_ms_bucket{le=\"+Inf\"} 2\n",
           "varno_tcp_srtt_ms_sum 30.5\n",
           "varno_tcp_srtt_ms_count 2\n",
           "varno_tcp_min_rtt_ms_bucket{le=\"20\"} 2\n",
           "varno_tcp_session_retransmits_bucket{le=\"2\"} 0\n",
           "varno_tcp_session_retransmits_bucket{le=\"5\"} 1\n",
           "varno_tcp_session_retransmits_count 1\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin\n" << text;
  }
}

}  // namespace
