/*
 * Runs a Python FTP script as a logged child and learns its port from a file. Start passes the
 * options as arguments, polls the port file until it has text, then waits for a connect to
 * succeed. The account's home, port file and log share one temporary directory, which is declared
 * before the process and so outlives it.
 */
#include "testing/ftp_server.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "testing/free_port.h"

namespace varno_testing {
namespace {

// Debian's python packages are installed for the system interpreter, which
// need not be the first python3 on PATH.
constexpr char kPython[] = "/usr/bin/python3";
constexpr int kReadyTimeoutMs = 20000;

}  // namespace

FtpServer::FtpServer() { mkdir(root().c_str(), 0755); }

FtpServer::~FtpServer() { Stop(); }

bool FtpServer::Start(const Options& options) {
  // Kept so that user(), password() and userpwd() match the running server.
  options_ = options;
  const std::string port_file = dir_.File("port");
  std::vector<std::string> argv = {kPython,       VARNO_TESTING_DIR "/ftp_server.py",
                                   "--root",      root(),
                                   "--user",      options.user,
                                   "--password",  options.password,
                                   "--port-file", port_file,
                                   "--max-rate",  std::to_string(options.max_rate)};
  if (!process_.Start(argv, dir_.File("ftp.log"))) return false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadyTimeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    // A server that exits early ends the wait at once instead of using up the timeout.
    if (!process_.Running()) return false;
    std::string text = varno_testing::ReadFile(port_file);
    if (!text.empty()) {
      port_ = std::atoi(text.c_str());
      // atoi gives 0 for text that is no number, which is refused here. The connect wait has its
      // own 20 seconds, so Start can take about 40 in all.
      return port_ > 0 && WaitForTcpPort(port_, kReadyTimeoutMs);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  process_.Stop();
  return false;
}

void FtpServer::Stop() { process_.Stop(); }

bool FtpServer::WriteFile(const std::string& name, const std::string& contents) const {
  // The qualified name is needed: inside the class, WriteFile means this member.
  return varno_testing::WriteFile(root() + "/" + name, contents);
}

std::string FtpServer::ReadFile(const std::string& name) const {
  return varno_testing::ReadFile(root() + "/" + name);
}

bool FtpServer::MakeDir(const std::string& name) const {
  return mkdir((root() + "/" + name).c_str(), 0755) == 0;
}

std::string FtpServer::Url(const std::string& path) const {
  return "ftp://127.0.0.1:" + std::to_string(port_) + path;
}

std::string FtpServer::log() const { return varno_testing::ReadFile(dir_.File("ftp.log")); }

}  // namespace varno_testing
