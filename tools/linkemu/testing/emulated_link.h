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
#include "testing/netns_pair.h"
#include "tools/linkemu/log_truth.h"

namespace varno_testing {

class EmulatedLink {
 public:
  EmulatedLink(const std::string& emulator, const std::vector<std::string>& linkArgs) {
    static std::atomic<int> counter{0};
    name_ = "vlk" + std::to_string(getpid()) + "x" + std::to_string(counter++);
    std::vector<std::string> args = {emulator,    "--name",       name_, "--log-dir",
                                     dir_.path(), "--exit-after", "600"};
    args.insert(args.end(), linkArgs.begin(), linkArgs.end());
    process_ = std::make_unique<ChildProcess>(args);
    Line ready = process_->WaitForLine(
        [](const std::string& t) { return t.rfind("ready ", 0) == 0; }, 15000);
    ok_ = !ready.text.empty();
    if (!ok_) error_ = "varno-linkemu did not start: " + process_->errText();
  }
  ~EmulatedLink() {
    Stop();
    for (const std::string& ns : {client(), server()})
      varno_testing::Run({varno_testing::Tool("ip"), "netns", "del", ns});
  }
  EmulatedLink(const EmulatedLink&) = delete;
  EmulatedLink& operator=(const EmulatedLink&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  std::string client() const { return name_ + "-c"; }
  std::string server() const { return name_ + "-s"; }
  static std::string serverAddress() { return "10.78.0.2"; }
  static std::string clientAddress() { return "10.78.0.1"; }

  // The rate steps count from now.
  void RestartSteps() { process_->Signal(SIGUSR1); }

  // Stops the emulator, so that its logs are complete; its summary lines.
  std::vector<Line> Stop() {
    if (!stopped_) {
      process_->Signal(SIGTERM);
      process_->Wait(15000);
      stopped_ = true;
    }
    return process_->lines();
  }

  // Every record of one direction's log ("up": client to server), in log order.
  std::vector<linkemu::PacketRecord> Records(const std::string& direction) {
    Stop();
    std::vector<linkemu::PacketRecord> out;
    std::ifstream in(dir_.path() + "/" + direction + ".log");
    std::string line;
    linkemu::PacketRecord r;
    while (std::getline(in, line)) {
      if (linkemu::ParseRecord(line, &r)) out.push_back(r);
    }
    return out;
  }
  // The wall clock (ms) at the logs' time 0.
  int64_t startWallMs() {
    std::ifstream in(dir_.path() + "/up.log");
    std::string line;
    std::getline(in, line);
    const size_t at = line.find("start_wall_us=");
    return at == std::string::npos ? 0 : std::stoll(line.substr(at + 14)) / 1000;
  }
  linkemu::Truth TruthOf(const std::string& direction, const linkemu::TruthFilter& filter) {
    linkemu::TruthBuilder b(filter);
    for (const linkemu::PacketRecord& r : Records(direction)) b.Add(r);
    return b.Finish();
  }

 private:
  TempDir dir_;
  std::string name_, error_;
  std::unique_ptr<ChildProcess> process_;
  bool ok_ = false;
  bool stopped_ = false;
};

}  // namespace varno_testing

// Skips the test (or fails it in CI) when the link could not be made.
#define VARNO_NEED_LINK(link) VARNO_NEED_NAMESPACED(link, "no emulated link on this machine")

#endif  // VARNO_TOOLS_LINKEMU_TESTING_EMULATED_LINK_H_
