// varno-server: the reference measurement server for the engine's TCP and
// UDP tests. See --help.
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "tools/server/options.h"
#include "tools/server/server.h"
#include "tools/server/server_log.h"
#include "tools/server/session_io.h"
#include "tools/server/stats.h"

namespace {

// Every connection is a descriptor: take as many as the hard limit allows.
void RaiseDescriptorLimit() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// After SIGTERM: running tests may end by themselves until the drain time
// is up; SIGINT or another signal stops at once.
void Drain(server::Server& srv, const sigset_t& signals, int seconds) {
  srv.BeginDrain();
  const int64_t end = server::MonoNs() + static_cast<int64_t>(seconds) * 1000000000;
  while (srv.running() > 0 && server::MonoNs() < end) {
    timespec wait = {0, 100000000};
    if (sigtimedwait(&signals, nullptr, &wait) > 0) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--version") {
      printf("%s %s\n", "varno-server", VARNO_VERSION);
      return 0;
    }
  }
  server::ServerOptions options;
  bool help = false;
  std::string error;
  if (!server::ParseOptions(argc, argv, &options, &help, &error)) {
    fprintf(stderr, "varno-server: %s\n\n%s", error.c_str(), server::Usage());
    return 2;
  }
  if (help) {
    fputs(server::Usage(), stdout);
    return 0;
  }
  server::SetLogJson(options.jsonLog);
  server::SetLogDebug(options.debugLog);
  // Few allocator arenas: every session thread would otherwise keep an
  // arena of its own, whose freed memory stays with it.
  mallopt(M_ARENA_MAX, 2);
  RaiseDescriptorLimit();
  // Every thread inherits the mask; the main thread alone takes the signals.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  server::StatsBook book;
  if (!book.Open(options.logPath, options.summaryPath, options.sampleMs, &error)) {
    fprintf(stderr, "varno-server: %s\n", error.c_str());
    return 1;
  }
  server::Server srv(options, &book);
  if (!srv.Start(&error)) {
    fprintf(stderr, "varno-server: %s\n", error.c_str());
    return 1;
  }
  timespec wait = {options.exitAfterSeconds, 0};
  int signo = options.exitAfterSeconds > 0 ? sigtimedwait(&stop_signals, nullptr, &wait)
                                           : sigwaitinfo(&stop_signals, nullptr);
  if (signo == SIGTERM && options.drainSeconds > 0) Drain(srv, stop_signals, options.drainSeconds);
  server::ServerLog("stopping (%s)", signo > 0 ? "signal" : "time is up");
  srv.Shutdown();
  book.Stop();
  return 0;
}
