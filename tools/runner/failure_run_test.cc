// varno-runner as a person runs it, against servers that go wrong: one that
// refuses (busy, or fewer connections than asked), one that never speaks,
// one that dies mid-test and one that ends its tests early. For every
// engine kind the runner must say so in the table and the JSON and exit 1;
// against a healthy server it must say nothing and exit 0.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/testing/reference_server.h"
#include "testing/child_process.h"
#include "testing/free_port.h"
#include "testing/ftp_server.h"
#include "testing/nginx_server.h"
#include "testing/scripted_peer.h"
#include "testing/temp_dir.h"
#include "testing/time_scale.h"

namespace {

using varno_testing::ChildProcess;
using varno_testing::ReferenceServer;
using varno_testing::ScaledMs;

const std::vector<std::string> kAllKinds = {"tcp-down",   "tcp-up",   "udp-down",   "udp-up",
                                            "pulse-down", "pulse-up", "multi-down", "multi-up"};

std::string ServerPath() {
  const std::string runner = RUNNER_PATH;
  return runner.substr(0, runner.rfind('/')) + "/varno-server";
}

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The JSON object of test `name` (the runner writes one per line group,
// starting at its "name"); empty when it is not there.
std::string TestBlock(const std::string& json, const std::string& name) {
  const std::string key = "{\"name\": \"" + name + "\"";
  const size_t at = json.find(key);
  if (at == std::string::npos) return "";
  const size_t next = json.find("{\"name\": ", at + key.size());
  return json.substr(at, next == std::string::npos ? std::string::npos : next - at);
}

// The part of a test's object before its samples: final, error, notes.
std::string Verdict(const std::string& block) { return block.substr(0, block.find("\"samples\"")); }

enum class Server { kHealthy, kBusy, kFewer, kSilent, kEarly, kDying };

struct Case {
  const char* name;
  Server server;
  std::vector<std::string> kinds;
  std::vector<std::string> extra;  // more runner options
  int timeSec;
  int status;  // the runner's exit status
  // Each failing test's verdict holds one of these words.
  std::vector<std::string> words;
};

struct Run {
  int status = -1;
  std::string json, out, err;
};

// Until the server logs (on its standard error) that a session began, or
// `timeout_ms` passed.
void WaitForSession(ReferenceServer* server, int timeout_ms) {
  for (int waited = 0; waited < timeout_ms; waited += 20) {
    if (server->process().errText().find(" from ") != std::string::npos) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// One runner run of `kinds` against the case's server.
Run RunCase(const Case& c, const std::vector<std::string>& kinds) {
  varno_testing::TempDir dir("failrun");
  // Multi tests: the case's server beside a healthy one, whose share must
  // show apart from the other's.
  ReferenceServer healthy(ServerPath(), 1, "", "127.0.0.2");
  std::vector<std::string> options;
  if (c.server == Server::kEarly) options = {"--max-time", "1"};
  // Busy: one test at a time. Fewer: one connection from an address at a
  // time (the connections of one test count as one session).
  if (c.server == Server::kBusy) options = {"--max-sessions", "1"};
  if (c.server == Server::kFewer) options = {"--max-per-ip", "1"};
  // The busy server's one session outlasts the run, however slow the
  // machine (the default time limit is 60 s).
  if (c.server == Server::kBusy) options.insert(options.end(), {"--max-time", "3600"});
  std::unique_ptr<ReferenceServer> server;
  varno_testing::ScriptedPeer peer;
  int port;
  if (c.server == Server::kSilent) {
    if (!peer.Start("silent", 0, "127.0.0.2")) return Run{};
    port = peer.port();
  } else {
    server.reset(new ReferenceServer(ServerPath(), 1, "", "127.0.0.2", {}, options));
    if (server->ports().empty()) return Run{};
    port = server->ports()[0];
  }
  const std::string at = "127.0.0.2:" + std::to_string(port);
  // A busy server: another test holds its one session.
  std::unique_ptr<ChildProcess> holder;
  if (c.server == Server::kBusy) {
    holder.reset(
        new ChildProcess({RUNNER_PATH, "tcp-up", "--server", at, "--time", "3600", "--quiet"}));
    WaitForSession(server.get(), ScaledMs(20000));
    // The engine draws its client id from a generator seeded with the
    // second it starts in, and the server counts one id from one address
    // as one test: the measured engine must start in a later second than
    // the holder's, or the server takes it for the same test.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  }
  std::vector<std::string> argv = {RUNNER_PATH};
  argv.insert(argv.end(), kinds.begin(), kinds.end());
  for (const std::string& w :
       {std::string("--server"), at, std::string("--servers"),
        at + ",127.0.0.2:" + std::to_string(healthy.ports().at(0)), std::string("--time"),
        std::to_string(c.timeSec), std::string("--nodata"), std::string("3"),
        std::string("--quiet"), std::string("--json"), dir.File("out.json")})
    argv.push_back(w);
  argv.insert(argv.end(), c.extra.begin(), c.extra.end());
  ChildProcess runner(argv);
  if (c.server == Server::kDying) {
    // 1.5 s into the test's 5 (the server's log says when it began; a
    // slow build takes longer to get there), and before the test's end
    // should that line come late.
    WaitForSession(server.get(), 3000);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    server->process().Signal(SIGKILL);
  }
  Run run;
  run.status = runner.Wait(ScaledMs(40000 * static_cast<int>(kinds.size())));
  for (const varno_testing::Line& l : runner.lines()) run.out += l.text + "\n";
  run.err = runner.errText();
  run.json = Read(dir.File("out.json"));
  return run;
}

void Check(const Case& c, const std::vector<std::string>& kinds, const Run& run) {
  ASSERT_TRUE(WIFEXITED(run.status)) << "status " << run.status << "\n" << run.err;
  EXPECT_EQ(WEXITSTATUS(run.status), c.status) << run.out << run.err;
  for (const std::string& kind : kinds) {
    SCOPED_TRACE(kind);
    const std::string verdict = Verdict(TestBlock(run.json, kind));
    ASSERT_FALSE(verdict.empty()) << run.json;
    if (c.status == 0) {
      EXPECT_NE(verdict.find("\"measured\": true"), std::string::npos) << verdict;
      EXPECT_NE(verdict.find("\"notes\": []"), std::string::npos) << verdict;
      EXPECT_NE(verdict.find("\"error\": null"), std::string::npos) << verdict;
      continue;
    }
    EXPECT_NE(verdict.find("\"measured\": false"), std::string::npos) << verdict;
    bool said = false;
    for (const std::string& w : c.words) said |= verdict.find(w) != std::string::npos;
    EXPECT_TRUE(said) << verdict;
    // The table says it too, on the test's line (the stderr line names it).
    EXPECT_NE(run.err.find("varno-runner: " + kind + ": "), std::string::npos) << run.err;
  }
}

TEST(RunnerFailures, EveryEngineKindSaysWhatWentWrong) {
  const Case cases[] = {
      {"healthy", Server::kHealthy, kAllKinds, {"--conns", "2"}, 3, 0, {}},
      {"busy: every session refused",
       Server::kBusy,
       kAllKinds,
       {},
       3,
       1,
       {"no data", "no final result", "connections moved data"}},
      {"fewer connections than asked",
       Server::kFewer,
       {"tcp-down", "tcp-up", "multi-down"},
       {"--conns", "3"},
       3,
       1,
       {"1 of 3 connections"}},
      {"silent", Server::kSilent, kAllKinds, {}, 3, 1, {"no data", "without data"}},
      // The server's time limit ends the tests whose sending it paces.
      {"ends early (--max-time 1)",
       Server::kEarly,
       {"udp-down", "pulse-down"},
       {},
       3,
       1,
       {"ended early", "without data", "no final result", "no data"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Check(c, c.kinds, RunCase(c, c.kinds));
  }
}

// Killed mid-test: each kind on its own, the server gone 1.5 s into 5.
TEST(RunnerFailures, ServerDyingMidTestIsNoMeasurement) {
  const Case dying{"dying",
                   Server::kDying,
                   kAllKinds,
                   {},
                   5,
                   1,
                   {"without data", "no final result", "no data", "cannot reach", "ended early",
                    "connections moved data", "pulse windows came"}};
  for (const std::string& kind : dying.kinds) {
    SCOPED_TRACE(kind);
    Check(dying, {kind}, RunCase(dying, {kind}));
  }
}

}  // namespace

namespace {

// The children of `parent` (their ids).
std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> out;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* e = readdir(proc)) {
    const pid_t pid = atoi(e->d_name);
    if (pid <= 0) continue;
    std::string line = Read("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = line.rfind(')');
    if (close == std::string::npos || close + 4 >= line.size()) continue;
    if (atoi(line.c_str() + close + 4) == parent) out.push_back(pid);
  }
  closedir(proc);
  return out;
}

bool Gone(pid_t pid) {
  const std::string stat = Read("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return stat.empty() || (close != std::string::npos && stat.compare(close + 2, 1, "Z") == 0);
}

// A signal mid-suite: the running test stops, the finished one is kept,
// the JSON says so, the launcher's engine process goes too, exit 130.
TEST(RunnerInterrupt, SignalKeepsFinishedTestsAndStopsTheEngine) {
  ReferenceServer server(ServerPath(), 1, "", "127.0.0.2");
  ASSERT_FALSE(server.ports().empty());
  const std::string at = "127.0.0.2:" + std::to_string(server.ports()[0]);
  struct {
    const char* name;
    int signo;
    bool viaLauncher;
  } cases[] = {{"SIGINT, in process", SIGINT, false}, {"SIGTERM, launcher", SIGTERM, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    varno_testing::TempDir dir("interrupt");
    std::vector<std::string> argv = {
        RUNNER_PATH, "tcp-down", "tcp-up", "udp-down", "--server",
        at,          "--time",   "3",      "--json",   dir.File("out.json")};
    if (c.viaLauncher) argv.push_back("--via-launcher");
    ChildProcess runner(argv);
    // tcp-down finishes, then tcp-up shows its first figure.
    const varno_testing::Line up = runner.WaitForLine(
        [](const std::string& t) {
          return t.rfind("tcp-up ", 0) == 0 && t.find("now") != std::string::npos;
        },
        ScaledMs(60000));
    ASSERT_FALSE(up.text.empty()) << runner.errText();
    const std::vector<pid_t> engines = ChildrenOf(runner.pid());
    if (c.viaLauncher) {
      EXPECT_FALSE(engines.empty()) << "no engine process under the runner";
    }
    runner.Signal(c.signo);
    const int status = runner.Wait(ScaledMs(15000));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status << runner.errText();
    std::string out;
    for (const varno_testing::Line& l : runner.lines()) out += l.text + "\n";
    EXPECT_NE(out.find("avg Mbit/s"), std::string::npos) << "no summary: " << out;
    const std::string json = Read(dir.File("out.json"));
    EXPECT_NE(json.find("\"interrupted\": true"), std::string::npos) << json;
    EXPECT_NE(Verdict(TestBlock(json, "tcp-down")).find("\"measured\": true"), std::string::npos)
        << json;
    EXPECT_NE(Verdict(TestBlock(json, "tcp-up")).find("interrupted"), std::string::npos) << json;
    // The suite ends there.
    EXPECT_EQ(TestBlock(json, "udp-down"), "") << json;
    for (pid_t pid : engines) {
      for (int waited = 0; !Gone(pid) && waited < ScaledMs(5000); waited += 50)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_TRUE(Gone(pid)) << "engine process " << pid << " outlived the runner";
    }
  }
}

}  // namespace

namespace {

struct Ran {
  int status = -1;
  std::string out, err;
};

Ran RunRunner(const std::vector<std::string>& words) {
  std::vector<std::string> argv = {RUNNER_PATH};
  argv.insert(argv.end(), words.begin(), words.end());
  ChildProcess runner(argv);
  Ran r;
  r.status = runner.Wait(ScaledMs(60000));
  for (const varno_testing::Line& l : runner.lines()) r.out += l.text + "\n";
  r.err = runner.errText();
  return r;
}

// A UDP test against a server on 127.0.0.1 would share the server's own
// address and port: refused before it runs, with what to do instead.
TEST(RunnerFailures, UdpPortClashIsRefusedWithTheWayOut) {
  ReferenceServer server(ServerPath(), 1, "", "127.0.0.1");
  ASSERT_FALSE(server.ports().empty());
  const std::string at = "127.0.0.1:" + std::to_string(server.ports()[0]);
  for (const char* kind : {"udp-down", "udp-up", "pulse-down", "pulse-up"}) {
    SCOPED_TRACE(kind);
    const Ran r = RunRunner({kind, "--server", at, "--time", "2", "--quiet"});
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 1) << r.status;
    EXPECT_NE(r.err.find("varno-server -a 127.0.0.2"), std::string::npos) << r.err;
  }
  // The TCP tests do not share it.
  const Ran tcp = RunRunner({"tcp-down", "--server", at, "--time", "2", "--quiet"});
  EXPECT_TRUE(WIFEXITED(tcp.status) && WEXITSTATUS(tcp.status) == 0) << tcp.err;
}

// HTTP and FTP failures in the transfer engine's own words; an ftp-up
// leaves no file of its own on the server.
TEST(RunnerFailures, TransferErrorsInTheEnginesWordsAndNoUploadsLeft) {
  varno_testing::NginxServer nginx;
  ASSERT_TRUE(nginx.Start({})) << nginx.error_log();
  varno_testing::FtpServer ftp;
  ASSERT_TRUE(ftp.Start()) << ftp.log();
  const std::string refused = "http://127.0.0.1:" + std::to_string(varno_testing::PickFreePort());
  const std::string ftp_at =
      "ftp://" + ftp.user() + ":" + ftp.password() + "@127.0.0.1:" + std::to_string(ftp.port());
  struct {
    const char* name;
    std::vector<std::string> words;
    const char* said;
  } cases[] = {
      {"404", {"http", "--url", nginx.Url("/missing.bin")}, "HTTP 404"},
      {"refused", {"http", "--url", refused + "/x"}, "Couldn't connect to server"},
      {"certificate", {"http", "--url", nginx.HttpsUrl("/missing.bin")}, "SSL certificate"},
      {"login",
       {"ftp-down", "--url",
        "ftp://" + ftp.user() + ":wrong@127.0.0.1:" + std::to_string(ftp.port()) + "/a.bin"},
       "Login denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> words = c.words;
    words.insert(words.end(), {"--time", "2", "--nodata", "3", "--quiet"});
    const Ran r = RunRunner(words);
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 1) << r.status;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
  }
  const Ran up = RunRunner({"ftp-up", "--url", ftp_at + "/up.bin", "--time", "2", "--conns", "2",
                            "--cap", "200M", "--quiet"});
  EXPECT_TRUE(WIFEXITED(up.status) && WEXITSTATUS(up.status) == 0) << up.out << up.err;
  // The library's own lines ("ftp upload url:...") stay off the screen.
  EXPECT_EQ(up.out.find("url:"), std::string::npos) << up.out;
  for (const char* name : {"0-varno-upload.bin", "1-varno-upload.bin"})
    EXPECT_FALSE(std::ifstream(ftp.root() + "/" + name).good()) << name << " left";
  const Ran kept = RunRunner({"ftp-up", "--url", ftp_at + "/up.bin", "--time", "1", "--cap", "100M",
                              "--quiet", "--keep-uploads"});
  EXPECT_TRUE(std::ifstream(ftp.root() + "/0-varno-upload.bin").good()) << kept.err;
}

}  // namespace

namespace {

// Output for scripts: NDJSON on standard output with the table on stderr,
// an output path that cannot be written refused before any test.
TEST(RunnerOutput, StdoutCarriesOnlyTheFiguresAndBadPathsStopFirst) {
  ReferenceServer server(ServerPath(), 1, "", "127.0.0.2");
  ASSERT_FALSE(server.ports().empty());
  const std::string at = "127.0.0.2:" + std::to_string(server.ports()[0]);
  const Ran r =
      RunRunner({"tcp-down", "--server", at, "--time", "2", "--json", "-", "--format", "ndjson"});
  EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.err;
  std::istringstream lines(r.out);
  std::string line, last;
  int intervals = 0;
  while (std::getline(lines, line)) {
    EXPECT_EQ(line.rfind("{", 0), 0u) << "not an object: " << line;
    intervals += line.find("\"type\": \"interval\"") != std::string::npos ? 1 : 0;
    last = line;
  }
  EXPECT_GE(intervals, 1);
  EXPECT_EQ(last, "{\"type\": \"end\", \"interrupted\": false}");
  EXPECT_NE(r.err.find("avg Mbit/s"), std::string::npos) << "the table goes to stderr";

  const int64_t before = varno_testing::WallMs();
  const Ran bad =
      RunRunner({"tcp-down", "--server", at, "--time", "5", "--json", "/nonexistent-dir/out.json"});
  EXPECT_TRUE(WIFEXITED(bad.status) && WEXITSTATUS(bad.status) == 2) << bad.err;
  EXPECT_LT(varno_testing::WallMs() - before, ScaledMs(4000)) << "the test ran first";
  EXPECT_NE(bad.err.find("cannot write /nonexistent-dir/out.json"), std::string::npos);
}

}  // namespace
