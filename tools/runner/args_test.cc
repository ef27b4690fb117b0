#include "tools/runner/args.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tools/common/rate.h"
#include "tools/linkemu/link_options.h"

namespace {

using runner::Kind;
using runner::ParseArgs;
using runner::RunnerOptions;

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

TEST(ArgsTest, ErrorsAreOneClearLine) {
  struct {
    const char* line;
    const char* error_part;
  } cases[] = {
      {"", "no test named"},
      {"tcp-sideways --server 1.2.3.4:5", "unknown test 'tcp-sideways'"},
      {"tcp-down", "needs --server"},
      {"tcp-down --server 1.2.3.4:70000", "the port must be 1-65535"},
      {"tcp-down --server 1.2.3.4:", "the port must be 1-65535"},
      {"tcp-down --server :80", "has no host"},
      {"tcp-down --server [::1]:5201", "the engine speaks IPv4 only"},
      {"tcp-down --server ::1", "the engine speaks IPv4 only"},
      {"tcp-down --server no-such-host.invalid:80", "no IPv4 address"},
      {"tcp-down --server 1.2.3.4:80 --time", "--time needs a value"},
      {"tcp-down --server 1.2.3.4:80 --time 0", "--time wants"},
      {"tcp-down --server 1.2.3.4:80 --time 5s", "--time wants"},
      {"tcp-down --server 1.2.3.4:80 --conns 256", "--conns wants 1-255"},
      {"udp-up --server 1.2.3.4:80 --bandwidth 10X", "--bandwidth wants"},
      {"udp-up --server 1.2.3.4:80 --bandwidth -5", "--bandwidth wants"},
      {"http --url http://h/ --cap fast", "--cap wants"},
      {"udp-up --server 1.2.3.4:80 --packet-size 10", "--packet-size wants"},
      {"multi-down", "needs --servers"},
      {"multi-down --servers 1.1.1.1:1,bad.invalid", "'bad.invalid': no IPv4 address"},
      {"multi-up --servers 1:1,1:2,1:3,1:4,1:5,1:6,1:7,1:8,1:9,1:10,1:11", "at most ten"},
      {"http", "needs --url"},
      {"http --url ftp://x/", "http:// or https://"},
      {"http --url http://[::1/x", "--url 'http://[::1/x'"},
      {"ftp-down --url ftp://[::1/x", "--url 'ftp://[::1/x'"},
      {"ftp-up --url http://x/", "ftp://"},
      {"http --url http://x/ --via-launcher", "engine tests only"},
      {"tcp-down --server 1.2.3.4:80 --frobnicate 1", "unknown option --frobnicate"},
      {"tcp-down --link", "--link needs a value"},
      {"tcp-down --link 5g", "--link wants one of lte, 3g, wifi-lossy, bufferbloat, got '5g'"},
      {"tcp-down --link LTE", "got 'LTE'"},
      {"tcp-down http --link lte --url http://x/", "engine tests only, not http"},
      {"ftp-up --link 3g --url ftp://x/f", "engine tests only, not ftp-up"},
      {"tcp-down --link lte --server 1.2.3.4:80", "--link brings its own server"},
      {"multi-down --servers 1:1,1:2 --link wifi-lossy", "--link brings its own server"},
  };
  for (const auto& c : cases) {
    RunnerOptions options;
    std::string error = ParseArgs(Words(c.line), &options);
    EXPECT_NE(error.find(c.error_part), std::string::npos) << c.line << " -> " << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << c.line;
  }
}

TEST(ArgsTest, SuiteSharesOptions) {
  RunnerOptions o;
  ASSERT_EQ(ParseArgs(Words("tcp-down udp-up --server 127.0.0.2:5201 --time 3 --conns 4 "
                            "--bandwidth 20M --packet-size 1000 --json a.json --chart c.svg"),
                      &o),
            "");
  ASSERT_EQ(o.tests.size(), 2u);
  EXPECT_EQ(o.tests[0].kind, Kind::kTcp);
  EXPECT_EQ(o.tests[1].kind, Kind::kUdp);
  for (const auto& t : o.tests) {
    EXPECT_EQ(t.server.host, "127.0.0.2");
    EXPECT_EQ(t.server.port, 5201);
    EXPECT_EQ(t.timeSec, 3);
    EXPECT_EQ(t.connections, 4);
    EXPECT_EQ(t.bandwidth, 20000000);
    EXPECT_EQ(t.packetSize, 1000);
  }
  EXPECT_EQ(o.jsonPath, "a.json");
  EXPECT_EQ(o.chartPath, "c.svg");
}

// UDP tests are paced without --bandwidth, upload as download.
TEST(ArgsTest, UdpTestsArePacedByDefault) {
  RunnerOptions o;
  ASSERT_EQ(ParseArgs(Words("udp-down udp-up tcp-up --server 127.0.0.2"), &o), "");
  EXPECT_EQ(o.tests[0].bandwidth, runner::kDefaultUdpRate);
  EXPECT_EQ(o.tests[1].bandwidth, runner::kDefaultUdpRate);
  EXPECT_EQ(o.tests[2].bandwidth, 0);
  EXPECT_EQ(ParseArgs(Words("udp-up --server 127.0.0.2 --format xml"), &o),
            "--format wants json, ndjson or csv, got 'xml'");
}

// Every preset, for every engine kind, with no server named: the link
// brings one (main.cc fills it in once the link is up).
TEST(ArgsTest, LinkTakesEveryPresetAndNeedsNoServer) {
  for (const linkemu::LinkPreset& p : linkemu::LinkPresets()) {
    RunnerOptions o;
    ASSERT_EQ(ParseArgs(Words(std::string("tcp-down udp-up pulse-down multi-up --via-launcher "
                                          "--link ") +
                              p.name),
                        &o),
              "")
        << p.name;
    EXPECT_EQ(o.link, p.name);
    ASSERT_EQ(o.tests.size(), 4u) << p.name;
    EXPECT_EQ(o.tests[3].kind, Kind::kMulti);
    for (const auto& t : o.tests) EXPECT_TRUE(t.viaLauncher) << p.name;
  }
}

TEST(ArgsTest, FtpUrlOptionServesTheFtpTestsOnly) {
  RunnerOptions o;
  ASSERT_EQ(ParseArgs(Words("http ftp-down --url http://h/f --ftp-url ftp://g/f"), &o), "");
  ASSERT_EQ(o.tests.size(), 2u);
  EXPECT_EQ(o.tests[0].url, "http://h/f");
  EXPECT_EQ(o.tests[1].url, "ftp://g/f");
  EXPECT_NE(ParseArgs(Words("http --ftp-url ftp://g/f"), &o).find("needs --url"),
            std::string::npos);
}

TEST(ArgsTest, HelpWinsAndRatesTakeSuffixes) {
  RunnerOptions o;
  EXPECT_EQ(ParseArgs(Words("--help tcp-down"), &o), "");
  EXPECT_TRUE(o.help);
  int64_t rate = 0;
  EXPECT_TRUE(tools::ParseRate("1.5G", &rate));
  EXPECT_EQ(rate, 1500000000);
  EXPECT_TRUE(tools::ParseRate("800k", &rate));
  EXPECT_EQ(rate, 800000);
  EXPECT_FALSE(tools::ParseRate("", &rate));
  EXPECT_FALSE(tools::ParseRate("1e30", &rate));
}

}  // namespace

namespace {

TEST(ArgsTest, ServersAsPeopleTypeThem) {
  struct {
    const char* text;
    const char* host;
    int port;
  } cases[] = {
      {"127.0.0.2:5300", "127.0.0.2", 5300},
      {"127.0.0.2", "127.0.0.2", runner::kDefaultServerPort},
      {"localhost:5300", "127.0.0.1", 5300},
      {"localhost", "127.0.0.1", runner::kDefaultServerPort},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    runner::Endpoint e;
    EXPECT_EQ(runner::ParseEndpoint(c.text, &e), "");
    EXPECT_EQ(e.host, c.host);
    EXPECT_EQ(e.port, c.port);
  }
}

}  // namespace
