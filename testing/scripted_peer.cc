/*
 * Runs the Python script as a child process and polls a file, whose path it passes on the command
 * line, for the port the peer listens on.
 */
#include "testing/scripted_peer.h"

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

namespace varno_testing {
namespace {

constexpr char kPython[] = "/usr/bin/python3";
constexpr int kReadyTimeoutMs = 20000;

}  // namespace

bool ScriptedPeer::Start(const std::string& mode, int64_t size, const std::string& address) {
  const std::string port_file = dir_.File("port");
  const std::vector<std::string> argv = {kPython,       VARNO_TESTING_DIR "/scripted_peer.py",
                                         "--mode",      mode,
                                         "--size",      std::to_string(size),
                                         "--port-file", port_file,
                                         "--listen",    address};
  if (!process_.Start(argv, dir_.File("peer.log"))) return false;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadyTimeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    // A script that dies early fails the start at once, not after the 20 s limit.
    if (!process_.Running()) return false;
    const std::string text = ReadFile(port_file);
    // Empty also covers a file that does not exist yet.
    if (!text.empty()) {
      port_ = std::atoi(text.c_str());
      return port_ > 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Reached only on timeout, when the child may still be running.
  process_.Stop();
  return false;
}

std::string ScriptedPeer::log() const { return ReadFile(dir_.File("peer.log")); }

}  // namespace varno_testing
