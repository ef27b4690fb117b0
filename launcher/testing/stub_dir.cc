/*
 * Prepares a private directory for one stub engine and reads back what the stub leaves there. The
 * script goes in before the start; argument words and process id come out of files the stub writes
 * beside its own link. The free functions ask the kernel about processes instead, so a test can
 * tell whether children are gone and reaped.
 */
#include "launcher/testing/stub_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace varno_testing {

StubDir::StubDir() : dir_("varno-stub"), path_(dir_.path()) {
  std::string engine = path_ + "/libvarnokex.so";
  // The stub takes its directory from argv[0], so starting it through this link makes its files
  // land here.
  if (symlink(STUB_ENGINE_PATH, engine.c_str()) != 0) throw std::runtime_error("symlink failed");
}

void StubDir::WriteScript(const std::vector<std::string>& commands) const {
  std::ofstream out(path_ + "/script.txt", std::ios::trunc);
  for (const auto& c : commands) out << c << "\n";
}

std::vector<std::string> StubDir::ReadArgv() const {
  std::vector<std::string> words;
  std::ifstream in(path_ + "/argv.bin", std::ios::binary);
  // Empty words survive: a zero byte ends each word, and the last one adds no extra entry.
  std::string word;
  while (std::getline(in, word, '\0')) words.push_back(word);
  return words;
}

pid_t StubDir::WaitForPid(int timeout_ms) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  do {
    std::ifstream in(path_ + "/pid.txt");
    long pid = 0;
    // The stub renames a finished file into place, so an id read here is complete.
    if (in >> pid && pid > 0) return static_cast<pid_t>(pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < deadline);
  return 0;
}

// Needed between two starts, since WaitForPid would otherwise return the earlier id at once.
void StubDir::ClearRun() const {
  unlink((path_ + "/argv.txt").c_str());
  unlink((path_ + "/argv.bin").c_str());
  unlink((path_ + "/pid.txt").c_str());
}

// EPERM means that the process exists but may not be signalled.
bool ProcessExists(pid_t pid) { return kill(pid, 0) == 0 || errno == EPERM; }

int CountChildren() {
  const std::string self = std::to_string(getpid());
  int count = 0;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return -1;
  while (dirent* e = readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    // Plain read(): a process that ends while it is read gives ESRCH, which
    // a file stream would turn into an exception.
    int fd = open((std::string("/proc/") + e->d_name + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buffer[1024];
    ssize_t n = read(fd, buffer, sizeof(buffer));
    close(fd);
    if (n <= 0) continue;
    std::string content(buffer, static_cast<size_t>(n));
    // Fields after the command name, which ends with the last ')'.
    size_t name_end = content.rfind(')');
    if (name_end == std::string::npos) continue;
    // For "12 (a) b) S 7" the text after the last ')' is " S 7", which gives state S and parent 7.
    std::istringstream rest(content.substr(name_end + 1));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == self) ++count;
  }
  closedir(proc);
  return count;
}

}  // namespace varno_testing
