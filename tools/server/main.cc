// varno-server: the reference measurement server for the engine's TCP and
// UDP tests. See --help.
#include <signal.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "tools/server/options.h"
#include "tools/server/server.h"
#include "tools/server/stats.h"

int main(int argc, char** argv) {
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
  // Every thread inherits the mask; the main thread alone takes the signals.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  server::StatsBook book;
  if (!book.Open(options.logPath, options.summaryPath, &error)) {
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
  fprintf(stderr, "varno-server: stopping (%s)\n", signo > 0 ? "signal" : "time is up");
  srv.Shutdown();
  book.Stop();
  return 0;
}
