// Test helper: varno-server as a child process listening on one or more
// free ports of one loopback address, with its summary in a temporary
// directory. Several instances (or one with several ports) play several
// measurement servers on one host.
#ifndef VARNO_ENGINE_TESTING_REFERENCE_SERVER_H_
#define VARNO_ENGINE_TESTING_REFERENCE_SERVER_H_

#include <signal.h>
#include <sys/wait.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/testing/e2e_support.h"

namespace varno_testing {

// One connection of the summary with the port it came in on.
struct PortConnection {
  int port = 0;
  ServerConnection connection;
};

class ReferenceServer {
 public:
  // `cap` is the per-connection rate cap ("50M"; empty for none). `prefix`
  // words go before the program (a command that runs it elsewhere, such as
  // inside a network namespace); `options` go after its own.
  ReferenceServer(const std::string& server_path, int ports, const std::string& cap = "",
                  const std::string& address = "127.0.0.1",
                  const std::vector<std::string>& prefix = {},
                  const std::vector<std::string>& options = {}) {
    std::vector<std::string> args = prefix;
    for (const std::string& word :
         {server_path, std::string("-a"), address, std::string("--summary"), summary_,
          std::string("--exit-after"), std::string("120")}) {
      args.push_back(word);
    }
    for (int i = 0; i < ports; ++i) {
      args.push_back("-p");
      args.push_back("0");
    }
    if (!cap.empty()) {
      args.push_back("--rate-cap");
      args.push_back(cap);
    }
    args.insert(args.end(), options.begin(), options.end());
    process_ = std::make_unique<ChildProcess>(args);
    // Every port prints one "listening ADDR:PORT" line.
    for (int waited = 0; CountListening() < ports && waited < 10000; waited += 20)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (const Line& l : process_->lines()) {
      if (l.text.rfind("listening ", 0) != 0) continue;
      ports_.push_back(atoi(l.text.c_str() + l.text.rfind(':') + 1));
    }
  }

  // The ports in the order announced; empty when the server did not start.
  const std::vector<int>& ports() const { return ports_; }
  int port() const { return ports_.empty() ? 0 : ports_.front(); }
  ChildProcess& process() { return *process_; }

  // Ends the server so that its summary is complete, and reads it.
  std::vector<PortConnection> Finish() {
    process_->Signal(SIGTERM);
    process_->Wait(10000);
    std::vector<PortConnection> out;
    std::vector<ServerConnection> connections = ReadSummary(summary_);
    std::ifstream in(summary_);
    std::string line;
    for (size_t i = 0; std::getline(in, line) && i < connections.size(); ++i)
      out.push_back(PortConnection{atoi(JsonField(line, "port").c_str()), connections[i]});
    return out;
  }

 private:
  int CountListening() {
    int n = 0;
    for (const Line& l : process_->lines()) n += l.text.rfind("listening ", 0) == 0 ? 1 : 0;
    return n;
  }

  TempDir dir_;
  std::string summary_ = dir_.path() + "/summary.json";
  std::unique_ptr<ChildProcess> process_;
  std::vector<int> ports_;
};

}  // namespace varno_testing

#endif  // VARNO_ENGINE_TESTING_REFERENCE_SERVER_H_
