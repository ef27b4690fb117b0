// Test helper: varno-linkemu started by a test between two namespaces of
// its own (unique names: this process's id and a counter), its per-packet
// logs in a temporary directory, and the truth read back from them. The
// emulator removes its namespaces when it stops; the destructor stops it
// and removes them itself as well, should the emulator have died.
#ifndef VARNO_TOOLS_LINKEMU_TESTING_EMULATED_LINK_H_
#define VARNO_TOOLS_LINKEMU_TESTING_EMULATED_LINK_H_

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/testing/e2e_support.h"
#include "platform/testing/netns_pair.h"
#include "tools/linkemu/log_truth.h"

namespace linkemu {

class EmulatedLink {
 public:
  EmulatedLink(const std::string& emulator, const std::vector<std::string>& linkArgs) {
    static std::atomic<int> counter{0};
    m_name = "vlk" + std::to_string(getpid()) + "x" + std::to_string(counter++);
    std::vector<std::string> args = {emulator,     "--name",       m_name, "--log-dir",
                                     m_dir.path(), "--exit-after", "600"};
    args.insert(args.end(), linkArgs.begin(), linkArgs.end());
    m_process = std::make_unique<e2e::ChildProcess>(args);
    e2e::Line ready = m_process->WaitForLine(
        [](const std::string& t) { return t.rfind("ready ", 0) == 0; }, 15000);
    m_ok = !ready.text.empty();
    if (!m_ok) m_error = "varno-linkemu did not start: " + m_process->errText();
  }
  ~EmulatedLink() {
    Stop();
    for (const std::string& ns : {client(), server()})
      netns::Run({netns::Tool("ip"), "netns", "del", ns});
  }
  EmulatedLink(const EmulatedLink&) = delete;
  EmulatedLink& operator=(const EmulatedLink&) = delete;

  bool ok() const { return m_ok; }
  const std::string& error() const { return m_error; }
  std::string client() const { return m_name + "-c"; }
  std::string server() const { return m_name + "-s"; }
  static std::string serverAddress() { return "10.78.0.2"; }
  static std::string clientAddress() { return "10.78.0.1"; }

  // The rate steps count from now.
  void RestartSteps() { m_process->Signal(SIGUSR1); }

  // Stops the emulator, so that its logs are complete; its summary lines.
  std::vector<e2e::Line> Stop() {
    if (!m_stopped) {
      m_process->Signal(SIGTERM);
      m_process->Wait(15000);
      m_stopped = true;
    }
    return m_process->lines();
  }

  // Every record of one direction's log ("up": client to server), in log order.
  std::vector<PacketRecord> Records(const std::string& direction) {
    Stop();
    std::vector<PacketRecord> out;
    std::ifstream in(m_dir.path() + "/" + direction + ".log");
    std::string line;
    PacketRecord r;
    while (std::getline(in, line)) {
      if (ParseRecord(line, &r)) out.push_back(r);
    }
    return out;
  }
  // The wall clock (ms) at the logs' time 0.
  int64_t startWallMs() {
    std::ifstream in(m_dir.path() + "/up.log");
    std::string line;
    std::getline(in, line);
    const size_t at = line.find("start_wall_us=");
    return at == std::string::npos ? 0 : std::stoll(line.substr(at + 14)) / 1000;
  }
  Truth TruthOf(const std::string& direction, const TruthFilter& filter) {
    TruthBuilder b(filter);
    for (const PacketRecord& r : Records(direction)) b.Add(r);
    return b.Finish();
  }

 private:
  e2e::TempDir m_dir;
  std::string m_name, m_error;
  std::unique_ptr<e2e::ChildProcess> m_process;
  bool m_ok = false;
  bool m_stopped = false;
};

}  // namespace linkemu

// Skips the test (or fails it when VARNO_REQUIRE_NETNS is set, as in CI)
// when the link could not be made.
#define VARNO_NEED_LINK(link)                                                          \
  do {                                                                                 \
    if (!(link).ok()) {                                                                \
      if (getenv("VARNO_REQUIRE_NETNS") != nullptr) FAIL() << (link).error();          \
      GTEST_SKIP() << "skipped: no emulated link on this machine: " << (link).error(); \
    }                                                                                  \
  } while (0)

#endif  // VARNO_TOOLS_LINKEMU_TESTING_EMULATED_LINK_H_
