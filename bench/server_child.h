// A varno-server child of a bench program on 127.0.0.2: started with the
// given options, its port (and metrics port, if asked for) read from its
// first lines, its resident size and CPU time read from /proc, stopped
// with SIGINT.
#ifndef VARNO_BENCH_SERVER_CHILD_H_
#define VARNO_BENCH_SERVER_CHILD_H_

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace bench {

constexpr const char* kServer = "127.0.0.2";

// Starts `args` with its standard output on `out_fd` and its standard
// error into `err_path` ("" = /dev/null); its pid, or -1.
inline pid_t Spawn(const std::vector<std::string>& args, int out_fd, const std::string& err_path) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO,
                                   err_path.empty() ? "/dev/null" : err_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

struct ServerChild {
  pid_t pid = -1;
  int port = 0;
  int metricsPort = 0;
  // `err_path` takes its standard error ("" = /dev/null).
  ServerChild(const std::string& path, const std::vector<std::string>& extra,
              const std::string& err_path = "") {
    int out[2];
    if (pipe(out) != 0) return;
    std::vector<std::string> args = {path, "-a", kServer, "-p", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    bool metrics = false;
    for (const auto& a : extra) metrics = metrics || a == "--metrics";
    pid = Spawn(args, out[1], err_path);
    close(out[1]);
    char line[256];
    FILE* f = fdopen(out[0], "r");
    while (f != nullptr && (port == 0 || (metrics && metricsPort == 0)) &&
           fgets(line, sizeof(line), f) != nullptr) {
      const char* colon = strrchr(line, ':');
      if (colon == nullptr) continue;
      if (strncmp(line, "listening ", 10) == 0 && port == 0) port = atoi(colon + 1);
      if (strncmp(line, "metrics ", 8) == 0) metricsPort = atoi(colon + 1);
    }
  }
  ~ServerChild() {
    if (pid <= 0) return;
    kill(pid, SIGINT);
    waitpid(pid, nullptr, 0);
  }
  long RssKiB() const {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    long value = 0;
    while (in >> key) {
      if (key == "VmRSS:") {
        in >> value;
        return value;
      }
      in.ignore(1 << 20, '\n');
    }
    return 0;
  }
  double CpuSeconds() const {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string field;
    double ticks = 0;
    for (int i = 1; in >> field && i <= 15; ++i)
      if (i == 14 || i == 15) ticks += atof(field.c_str());
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
};

}  // namespace bench

#endif  // VARNO_BENCH_SERVER_CHILD_H_
